"""Signals and the environment servers, each case in a process of its own: a
foreground serve() stops on SIGINT or SIGTERM and then gives the signals back
to Python; a background server never touches them."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from korvex._korvex import PyEnvClient

CHILD = textwrap.dedent(
    """
    import os, signal, sys, time
    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvServer

    class Env(gym.Env):
        def __init__(self):
            self.observation_space = gym.spaces.Discrete(3)
            self.action_space = gym.spaces.Discrete(2)
            self.closed = 0
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            return 0, 0.0, False, False, {}
        def close(self):
            self.closed += 1

    path, mode = sys.argv[1], sys.argv[2]
    env = Env()
    server = PyEnvServer(env, "unix://" + path)
    if mode == "background":
        server.start()
        try:
            print("ready", flush=True)
            # Short sleeps: a signal that lands before the first one starts is
            # still seen within one of them.
            for _ in range(300):
                time.sleep(0.1)
            print("slept through", flush=True)
        except KeyboardInterrupt:
            print("keyboard interrupt", flush=True)
        print("still serving", server.wait(0) is False, os.path.exists(path), flush=True)
        server.shutdown()
        print("stopped", env.closed, os.path.exists(path), flush=True)
        sys.exit(0)

    print("ready", flush=True)
    server.serve()
    print("served", env.closed, os.path.exists(path), signal.getsignal(signal.SIGTERM) == signal.SIG_DFL, flush=True)
    if mode == "sigint":
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            print("no interrupt", flush=True)
        except KeyboardInterrupt:
            print("keyboard interrupt", flush=True)
    else:
        time.sleep(30)
        print("sigterm ignored", flush=True)
    """
)


def start_child(tmp_path, mode):
    env = dict(os.environ, NO_COLOR="1")
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(tmp_path / "env.sock"), mode],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    assert proc.stdout.readline().strip() == "ready"
    if mode != "background":
        # serve() announces itself, takes over the signals, then serves: once
        # a client's handshake is answered, the signals are the server's.
        for line in proc.stderr:
            if "EnvService serving on" in line:
                break
        handshaken = PyEnvClient("unix://" + str(tmp_path / "env.sock"), connect_timeout_seconds=30)
        del handshaken  # dropped, not closed: the environment stays untouched
    return proc


def finish(proc):
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    return out.strip().splitlines(), err


def test_sigint_stops_a_foreground_server_and_a_later_sigint_raises_keyboard_interrupt(tmp_path):
    proc = start_child(tmp_path, "sigint")
    proc.send_signal(signal.SIGINT)
    lines, err = finish(proc)
    assert proc.returncode == 0, err
    # The environment was closed and the socket file removed.
    assert lines == ["served 1 False True", "keyboard interrupt"], err
    assert f"shutdown requested via SIGINT pid={proc.pid}" in err


def test_sigterm_stops_a_foreground_server_and_its_default_action_is_back_afterwards(tmp_path):
    proc = start_child(tmp_path, "sigterm")
    proc.send_signal(signal.SIGTERM)
    assert proc.stdout.readline().strip() == "served 1 False True"
    proc.send_signal(signal.SIGTERM)
    lines, err = finish(proc)
    assert proc.returncode == -signal.SIGTERM, (lines, err)
    assert f"shutdown requested via SIGTERM; stopping EnvServer pid={proc.pid}" in err


def test_a_background_server_leaves_sigint_to_python(tmp_path):
    proc = start_child(tmp_path, "background")
    proc.send_signal(signal.SIGINT)
    lines, err = finish(proc)
    assert proc.returncode == 0, err
    assert lines == ["keyboard interrupt", "still serving True True", "stopped 1 False"], err
    assert "shutdown requested" not in err


STUCK_CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import gymnasium as gym
    from korvex._korvex import PyEnvClient, PyEnvServer, ServeOptions

    class StuckEnv(gym.Env):
        def __init__(self):
            self.observation_space = gym.spaces.Discrete(3)
            self.action_space = gym.spaces.Discrete(2)
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            print("stepping", flush=True)
            time.sleep(3600)
            return 0, 0.0, False, False, {}

    path, mode = sys.argv[1], sys.argv[2]
    options = ServeOptions(drain_timeout_seconds=1.0, close_timeout_seconds=1.0)
    server = PyEnvServer(StuckEnv(), "unix://" + path, options=options)

    def client():
        c = PyEnvClient("unix://" + path, connect_timeout_seconds=30)
        c.reset()
        try:
            c.step(1)
        except Exception as e:
            print("client", type(e).__name__, flush=True)

    threading.Thread(target=client, daemon=True).start()
    if mode == "wait":
        try:
            server.start()
            server.wait()
            print("wait returned", flush=True)
        except KeyboardInterrupt:
            print("wait interrupted", flush=True)
    else:
        try:
            server.serve()
            print("served", flush=True)
        except RuntimeError as e:
            print("serve raised", e, flush=True)
    """
)


@pytest.mark.parametrize("mode", ["wait", "serve"])
def test_sigint_ends_a_wait_or_a_serve_whose_environment_is_stuck_in_step(tmp_path, mode):
    env = dict(os.environ, NO_COLOR="1")
    proc = subprocess.Popen(
        [sys.executable, "-c", STUCK_CHILD, str(tmp_path / "env.sock"), mode],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        # The step runs, so the server serves: in "serve" the signals are its
        # own; in "wait" a signal that lands before the wait begins is seen at
        # its start.
        assert proc.stdout.readline().strip() == "stepping"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    took = time.monotonic() - sent
    lines = out.strip().splitlines()
    assert proc.returncode == 0, err
    if mode == "wait":
        # The wait ends at the next signal check; the exit then gives up on
        # the stuck call after two seconds.
        assert lines[0] == "wait interrupted", (lines, err)
        assert took < 2 + 3
    else:
        # Drain (1 s), then the close hook (1 s) that queues behind the step,
        # then the exit's two seconds.
        assert "client ConnectionError" in lines, (lines, err)
        assert lines[-1] == "serve raised close timed out after 1000ms", (lines, err)
        assert "no longer waiting for it" in err
        assert 2 <= took < 1 + 1 + 2 + 3


# A served AsyncVectorEnv whose serve() is stopped by Ctrl-C: in a terminal
# SIGINT reaches the whole process group, Gymnasium's worker processes too.
ASYNC_VECTOR_CHILD = textwrap.dedent(
    """
    import sys
    import gymnasium as gym
    from korvex._korvex import PyVectorEnvServer

    venv = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2)
    server = PyVectorEnvServer(venv, "unix://" + sys.argv[1])
    print("ready", flush=True)
    server.serve()
    print("served", flush=True)
    """
)


@pytest.mark.parametrize("reaches", ["server", "process group"])
def test_ctrl_c_stops_a_served_async_vector_env_as_ctrl_c_even_when_it_ends_the_workers(tmp_path, reaches):
    from korvex._korvex import PyVectorEnvClient

    path = str(tmp_path / "env.sock")
    proc = subprocess.Popen(
        [sys.executable, "-c", ASYNC_VECTOR_CHILD, path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"),
        start_new_session=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        for line in proc.stderr:
            if "EnvService serving on" in line:
                break
        client = PyVectorEnvClient("unix://" + path, connect_timeout_seconds=30)
        client.reset(seeds=[1, 2])
        for _ in range(5):
            client.step([0, 1])
        if reaches == "server":
            proc.send_signal(signal.SIGINT)
        else:
            os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, err
    assert out.strip().splitlines() == ["served"], err
    assert f"shutdown requested via SIGINT pid={proc.pid}" in err
    assert "RuntimeError" not in err and "Traceback" not in err, err
    # A close that found the workers already ended by the same Ctrl-C (as
    # it does when the whole group got it) is a warning.
    warning = ("WARN environment close failed: the signal that stopped the server had already ended the "
               "environment's worker processes")
    assert all(warning in line for line in err.splitlines() if "close failed" in line), err
    if reaches == "server":
        assert warning not in err


# A served AsyncVectorEnv whose workers' steps take a while, so that a Ctrl-C
# sent to the process group lands inside one: the workers raise
# KeyboardInterrupt and the step they were in fails with it.
STEPPING_ASYNC_VECTOR_CHILD = textwrap.dedent(
    """
    import sys, time
    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyVectorEnvServer

    class SlowStep(gym.Wrapper):
        def step(self, action):
            time.sleep(0.05)
            return self.env.step(action)

    if __name__ == "__main__":
        venv = gym.vector.AsyncVectorEnv([lambda: SlowStep(gym.make("CartPole-v1"))] * 2)
        server = PyVectorEnvServer(venv, "unix://" + sys.argv[1])
        print("ready", flush=True)
        server.serve()
        print("served", flush=True)
    """
)


def test_ctrl_c_to_the_group_of_a_served_async_vector_env_reaches_a_stepping_client_as_the_shutdown(tmp_path):
    from korvex._korvex import PyVectorEnvClient

    for attempt in range(3):
        path = str(tmp_path / f"env-{attempt}.sock")
        proc = subprocess.Popen(
            [sys.executable, "-c", STEPPING_ASYNC_VECTOR_CHILD, path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"),
            start_new_session=True,
        )
        try:
            assert proc.stdout.readline().strip() == "ready"
            client = PyVectorEnvClient("unix://" + path, connect_timeout_seconds=30)
            client.reset(seeds=[1, 2])
            outcome = []

            def stepper():
                try:
                    while True:
                        client.step([0, 1])
                except Exception as e:
                    outcome.append(e)

            worker = threading.Thread(target=stepper)
            worker.start()
            time.sleep(0.3 + 0.02 * attempt)
            os.killpg(proc.pid, signal.SIGINT)
            worker.join(60)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        assert proc.returncode == 0, err
        assert out.strip().splitlines() == ["served"], err
        (error,) = outcome
        assert type(error) is ConnectionError, (attempt, repr(error), err)
        # korvex logs the stop, not a failure of the environment's (Gymnasium
        # still warns about its workers in its own words).
        assert not [line for line in err.splitlines() if re.match(r"\d{4}-\S+\s+ERROR\b", line)], (attempt, err)
        assert "env step failed" not in err, (attempt, err)


# A step that raises KeyboardInterrupt of its own while nothing stops the
# server is the environment's failure, as ever.
INTERRUPTED_STEP_CHILD = textwrap.dedent(
    """
    import sys
    import gymnasium as gym
    from korvex._korvex import PyEnvServer

    class InterruptedStep(gym.Wrapper):
        def step(self, action):
            if action == 1:
                raise KeyboardInterrupt("the environment's own")
            return self.env.step(action)

    server = PyEnvServer(InterruptedStep(gym.make("CartPole-v1")), "unix://" + sys.argv[1])
    print("ready", flush=True)
    server.serve()
    print("served", flush=True)
    """
)


def test_a_step_interrupted_while_no_stop_is_under_way_is_the_environments_failure(tmp_path):
    import korvex
    from korvex._korvex import PyEnvClient

    path = str(tmp_path / "env.sock")
    proc = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_STEP_CHILD, path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"),
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        client = PyEnvClient("unix://" + path, connect_timeout_seconds=30)
        client.reset()
        with pytest.raises(korvex.EnvironmentException) as e:
            client.step(1)
        assert str(e.value) == "[INTERNAL] step failed: KeyboardInterrupt: the environment's own"
        # The server serves on.
        client.reset()
        client.step(0)
        client.close()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.strip().splitlines() == ["served"], err
    assert 'ERROR korvex.grpc.server.handle_request' in err and "env step failed" in err, err
