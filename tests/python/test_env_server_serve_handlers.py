"""The program's signal handlers while a foreground serve() serves, each case
in a process of its own on a Unix socket: a handler runs while the server
serves, within the time wait() takes to run one; a handler that raises stops
the server as Ctrl-C does and comes out of serve() as itself; a handler that
forks and raises in the child unwinds the child's own frames. Both servers."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from korvex._korvex import PyEnvClient, PyVectorEnvClient

# argv: the socket path, the server ("env" or "vector"), the handler ("notes",
# "raises" or "forks"). The handler of SIGUSR1 is set before serve(); the
# test sends the signal once a client's handshake was answered.
CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, time
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyVectorEnvServer

    path, kind, handler_kind = sys.argv[1:4]
    raised = []

    def say(**what):
        print(json.dumps(what), flush=True)

    def handler(signum, frame):
        say(event="handled", at=time.monotonic())
        if handler_kind == "raises":
            raised.append(KeyError("lever"))
            raise raised[-1]
        if handler_kind == "forks":
            if os.fork() == 0:
                raised.append(KeyError("lever in the child"))
                raise raised[-1]

    signal.signal(signal.SIGUSR1, handler)
    if kind == "env":
        server = PyEnvServer(gym.make("CartPole-v1"), "unix://" + path)
    else:
        server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2), "unix://" + path)
    say(event="ready")
    try:
        server.serve()
        say(event="served", socket=os.path.exists(path))
    except BaseException as e:
        say(event="serve raised", error=f"{type(e).__name__}: {e}", own=bool(raised) and e is raised[-1],
            socket=os.path.exists(path), child=handler_kind == "forks")
        if handler_kind == "forks":
            # Only the child gets here: the parent's handler returned.
            os._exit(3)
    """
)


def start(tmp_path, kind, handler_kind):
    path = str(tmp_path / "env.sock")
    proc = subprocess.Popen([sys.executable, "-c", CHILD, path, kind, handler_kind], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))
    assert json.loads(proc.stdout.readline()) == {"event": "ready"}
    # serve() has taken SIGINT and SIGTERM over once it answers a handshake.
    client = (PyEnvClient if kind == "env" else PyVectorEnvClient)("unix://" + path, connect_timeout_seconds=30)
    client.reset()
    return proc, client


def step(client):
    client.step(0 if isinstance(client, PyEnvClient) else [0, 0])


def next_event(proc, timeout=30):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, f"nothing from the server in {timeout} s"
    line = proc.stdout.readline()
    assert line, proc.stderr.read()[-4000:]
    return json.loads(line)


def serves_on_until_ctrl_c(proc, client):
    step(client)
    client.close()
    proc.send_signal(signal.SIGINT)
    assert next_event(proc) == {"event": "served", "socket": False}
    proc.wait(timeout=60)
    assert proc.returncode == 0, proc.stderr.read()[-4000:]


@pytest.mark.parametrize("kind", ["env", "vector"])
def test_serve_runs_the_programs_handler_while_it_serves(tmp_path, kind):
    proc, client = start(tmp_path, kind, "notes")
    try:
        sent = time.monotonic()
        proc.send_signal(signal.SIGUSR1)
        handled = next_event(proc)
        assert handled["event"] == "handled"
        # wait() runs one within 100 ms; generous here for a busy machine.
        assert handled["at"] - sent < 2.0
        # The server went on serving the same session.
        serves_on_until_ctrl_c(proc, client)
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("kind", ["env", "vector"])
def test_a_handler_that_raises_stops_serve_as_ctrl_c_does_and_comes_out_as_itself(tmp_path, kind):
    proc, client = start(tmp_path, kind, "raises")
    try:
        proc.send_signal(signal.SIGUSR1)
        assert next_event(proc)["event"] == "handled"
        # Stopped as by Ctrl-C: the session ends, the environment closes and
        # the socket file goes; serve() raises the handler's own exception.
        assert next_event(proc) == {"event": "serve raised", "error": "KeyError: 'lever'", "own": True,
                                    "socket": False, "child": False}
        proc.wait(timeout=60)
        err = proc.stderr.read()
        assert proc.returncode == 0, err[-4000:]
        assert f"shutdown requested by a signal handler that raised pid={proc.pid}" in err
        with pytest.raises(ConnectionError):
            step(client)
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("kind", ["env", "vector"])
def test_a_handler_that_forks_during_serve_unwinds_the_childs_own_frames(tmp_path, kind):
    proc, client = start(tmp_path, kind, "forks")
    try:
        proc.send_signal(signal.SIGUSR1)
        assert next_event(proc)["event"] == "handled"
        # The child's serve() raised what the handler raised there, into the
        # program's frames, and the child left through them.
        child = next_event(proc)
        assert child == {"event": "serve raised", "error": "KeyError: 'lever in the child'", "own": True,
                         "socket": True, "child": True}
        # The parent's handler returned: it serves on.
        serves_on_until_ctrl_c(proc, client)
    finally:
        proc.kill()
        proc.wait()
