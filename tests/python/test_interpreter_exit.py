"""A script may end with servers and clients of the module in any state: the
interpreter exits cleanly (status 0, no abort), never calling into Python once
it is going away. Each case runs in its own interpreter."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

PRELUDE = textwrap.dedent(
    """
    import sys, threading, time
    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvClient, PyEnvServer, PyVectorEnvClient, PyVectorEnvServer

    class SlowEnv(gym.Env):
        observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def __init__(self, step_delay=0.0, close_delay=0.0, close_error=False):
            self.step_delay, self.close_delay, self.close_error = step_delay, close_delay, close_error

        def reset(self, *, seed=None, options=None):
            super().reset(seed=seed)
            return np.zeros(2, np.float32), {}

        def step(self, action):
            time.sleep(self.step_delay)
            return np.zeros(2, np.float32), 0.0, False, False, {}

        def close(self):
            time.sleep(self.close_delay)
            if self.close_error:
                raise RuntimeError("close failed")

    def vector(n=2):
        return gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(n)])
    """
)

CASES = {
    "ready lanes": "server = PyEnvServer([SlowEnv(), SlowEnv()])",
    "ready vector": "server = PyVectorEnvServer(vector())",
    "ready, close fails": "server = PyEnvServer(SlowEnv(close_error=True))",
    "ready, close is slow": "server = PyEnvServer(SlowEnv(close_delay=0.5))",
    "ready on a unix socket": "server = PyEnvServer(SlowEnv(), 'unix://' + sys.argv[1] + '/env.sock')",
    "background lanes": "server = PyEnvServer([SlowEnv(), SlowEnv()]); server.start()",
    "background vector": "server = PyVectorEnvServer(vector()); server.start()",
    "background, close is slow": "server = PyEnvServer(SlowEnv(close_delay=0.5)); server.start()",
    "stopped": "server = PyEnvServer(SlowEnv()); server.start(); server.shutdown()",
    "stopped without serving": "server = PyEnvServer(SlowEnv()); server.shutdown()",
    "foreground serve on a daemon thread": textwrap.dedent(
        """
        server = PyEnvServer(SlowEnv())
        threading.Thread(target=server.serve, daemon=True).start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset()
        """
    ),
    "background with a connected client": textwrap.dedent(
        """
        server = PyEnvServer(SlowEnv()); server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset(); client.step(0)
        """
    ),
    "vector client alive": textwrap.dedent(
        """
        server = PyVectorEnvServer(vector()); server.start()
        client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset(seeds=[1]); client.step([0, 1])
        """
    ),
    "a step running on a daemon thread": textwrap.dedent(
        """
        server = PyEnvServer(SlowEnv(step_delay=1.0)); server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset()
        threading.Thread(target=client.step, args=(1,), daemon=True).start()
        time.sleep(0.3)
        """
    ),
    "a step running, server dropped first": textwrap.dedent(
        """
        server = PyEnvServer(SlowEnv(step_delay=1.0)); server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset()
        threading.Thread(target=client.step, args=(1,), daemon=True).start()
        time.sleep(0.3)
        del server
        """
    ),
    "wait on a daemon thread": textwrap.dedent(
        """
        server = PyEnvServer(SlowEnv()); server.start()
        threading.Thread(target=server.wait, daemon=True).start()
        time.sleep(0.1)
        """
    ),
    # serve() returns at the close timeout, and raises it on its thread; the
    # lane lets go of the environment only when the close has ended.
    "foreground serve on a daemon thread, close outlives its timeout": textwrap.dedent(
        """
        from korvex._korvex import ServeOptions
        server = PyEnvServer(SlowEnv(close_delay=0.5), options=ServeOptions(close_timeout_seconds=0.1))
        threading.Thread(target=server.serve, daemon=True).start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset()
        """
    ),
}


# A client's call still running on a daemon thread is abandoned with the
# thread, as Python abandons every daemon thread at exit: what the thread's
# frames hold (the client among it) is never let go.
ABANDONS_A_CLIENT_CALL = {"a step running on a daemon thread", "a step running, server dropped first"}


@pytest.mark.parametrize("case", list(CASES))
def test_interpreter_exits_cleanly(case, tmp_path):
    script = PRELUDE + CASES[case] + "\nprint('end of script', flush=True)\n"
    proc = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "end of script"
    assert "terminate called" not in proc.stderr
    assert "Fatal Python error" not in proc.stderr
    if case not in ABANDONS_A_CLIENT_CALL:
        # Every object of the module is let go before the interpreter ends.
        assert "nanobind" not in proc.stderr, proc.stderr


def test_what_a_module_thread_lets_go_after_the_script_ends_is_let_go_before_the_interpreter_ends():
    # A lane thread drops its environment a moment after its server has
    # stopped, on its own time: here a thread of the module holds an object
    # of the script's (which reaches the script's globals, and through them an
    # object of the module) and drops it only after the script has ended. Let
    # go past the interpreter's end, it would keep all of that alive.
    script = PRELUDE + textwrap.dedent(
        """
        import _korvex_testing
        from korvex._korvex import ServeOptions

        options = ServeOptions()
        _korvex_testing.let_go_later(SlowEnv(), 0.5)
        print('end of script', flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "end of script"
    assert "nanobind" not in proc.stderr, proc.stderr


# Python that never ends, run by a thread of the module when the script ends:
# the exit gives up on it after two seconds and the interpreter finalises
# around it, as around a daemon thread. Pure bytecode gives the lock up when
# the exit asks for it; the sleeping loop gives it up at every sleep.
ENDLESS = textwrap.dedent(
    """
    from korvex._korvex import PyModel
    inside = threading.Event()

    def endless():
        inside.set()
        while True:
            if SLEEPING:
                time.sleep(0.01)
            else:
                sum(range(100))

    class EndlessStep(SlowEnv):
        def step(self, action):
            endless()
    """
)

ENDLESS_WORK = {
    "a policy in a local run": textwrap.dedent(
        """
        server = PyEnvServer(SlowEnv()); server.start()
        model = PyModel(lambda obs, context: endless())
        threading.Thread(target=model.run_local, args=(server.address(),), daemon=True).start()
        """
    ),
    "an environment's step": textwrap.dedent(
        """
        server = PyEnvServer(EndlessStep()); server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset()
        threading.Thread(target=client.step, args=(1,), daemon=True).start()
        """
    ),
}


@pytest.mark.parametrize("sleeping", [False, True], ids=["busy", "sleeping"])
@pytest.mark.parametrize("work", list(ENDLESS_WORK))
def test_python_still_running_on_a_module_thread_is_abandoned_at_exit(work, sleeping):
    script = (
        PRELUDE + f"SLEEPING = {sleeping}\n" + ENDLESS + ENDLESS_WORK[work]
        + "assert inside.wait(30)\nprint('end of script', flush=True)\n"
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "end of script"
    assert "terminate called" not in proc.stderr
    assert "Fatal Python error" not in proc.stderr


MODEL_CLIENT_CONNECTED = textwrap.dedent(
    """
    import socket
    from korvex._korvex import PyModel, PyModelClient, ServeOptions

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % probe.getsockname()[1]
    options = ServeOptions(idle_timeout_seconds=1.0)
    serving = threading.Thread(target=PyModel(lambda obs, context: 0).serve, args=(address, options), daemon=True)
    serving.start()
    contract = PyEnvServer(SlowEnv()).env_contract
    deadline = time.monotonic() + 60
    while True:
        try:
            client = PyModelClient(address, contract, request_timeout_seconds=30)
            break
        except ConnectionError:
            assert time.monotonic() < deadline, "the model never listened"
            time.sleep(0.05)
    client.reset(0)
    assert client.predict(np.zeros(2, np.float32)) == 0
    """
)

# What a script leaves running when it ends: the exit stops it, and it lets go
# of the script's objects while Python can still take them back, so the exit
# itself writes nothing on standard error. (nanobind reports every object of
# the module still alive when the interpreter has gone, some twenty lines.) In
# each script the environment or the policy is the script's own, so it reaches
# the script's globals and, through them, the server or the model. A script
# waits on its standard input once it has set its scene, which is when the
# test has seen `ready` on its standard error; then it marks the end on
# standard error and ends.
LEFT_AT_EXIT = {
    "a started vector server that no client reached": (
        "server = PyVectorEnvServer(vector()); server.start()",
        "EnvService serving on",
    ),
    # A close that outlives its timeout is left running: the server's thread
    # ends at the timeout, and the environment is let go (by its lane, or by
    # the vector environment's blocking pool) only when the close has ended.
    "a started lane server whose close outlives its timeout": (
        textwrap.dedent(
            """
            from korvex._korvex import ServeOptions
            server = PyEnvServer(SlowEnv(close_delay=0.5), options=ServeOptions(close_timeout_seconds=0.1))
            server.start()
            """
        ),
        "EnvService serving on",
    ),
    "a started vector server whose close outlives its timeout": (
        textwrap.dedent(
            """
            from korvex._korvex import ServeOptions
            slow = gym.vector.SyncVectorEnv([lambda: SlowEnv(close_delay=0.25) for _ in range(2)])
            server = PyVectorEnvServer(slow, options=ServeOptions(close_timeout_seconds=0.1))
            server.start()
            """
        ),
        "EnvService serving on",
    ),
    "a lane server whose step raised once": (
        textwrap.dedent(
            """
            class FailingStep(SlowEnv):
                def step(self, action):
                    raise ValueError("step failed on purpose")

            server = PyEnvServer(FailingStep()); server.start()
            client = PyEnvClient(server.address(), connect_timeout_seconds=10)
            client.reset()
            try:
                client.step(0)
            except Exception as e:
                assert "step failed on purpose" in str(e), e
            else:
                raise AssertionError("the step did not fail")
            client.close()
            """
        ),
        None,
    ),
    "a model served on a daemon thread": (
        textwrap.dedent(
            """
            import os
            from korvex._korvex import PyModel

            model = PyModel(lambda obs, context: 0)
            path = os.path.join(sys.argv[1], "model.sock")
            threading.Thread(target=model.serve, args=("unix://" + path,), daemon=True).start()
            deadline = time.monotonic() + 60
            while not os.path.exists(path):
                assert time.monotonic() < deadline, "the model never listened"
                time.sleep(0.01)
            """
        ),
        None,
    ),
    # The README's serving pattern, in a script that raises before it closes
    # its client: the served model still has the client's call open, and may
    # already wait for the client to leave.
    "a model served on a daemon thread, its client connected when the script raises": (MODEL_CLIENT_CONNECTED, None),
    "a model served on a daemon thread, past its idle timeout, its client connected when the script raises": (
        MODEL_CLIENT_CONNECTED + "time.sleep(1.5)  # the idle timeout stops the model, which waits for the client\n",
        None,
    ),
}

# These scripts end by raising, once they have marked their end: the
# interpreter prints the traceback first, then exits.
RAISES_AT_ITS_END = {case for case in LEFT_AT_EXIT if case.endswith("when the script raises")}
RAISED_TEXT = "the script failed"
RAISED = f"RuntimeError: {RAISED_TEXT}\n"

END_MARK = "end of script"


def run_to_its_end(script, ready, *args):
    """Runs `script` in a fresh interpreter, lets it end once `ready` (if any)
    has shown on its standard error, and returns its exit status, its
    standard error split at the end mark and the seconds from the mark to the
    process's end."""
    proc = subprocess.Popen(
        [sys.executable, "-c", script, *args],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )
    lines = []
    seen = threading.Event()
    marked = []

    def read_stderr():
        for line in proc.stderr:
            lines.append(line)
            if line == END_MARK + "\n":
                marked.append(time.monotonic())
            if ready is None or ready in line:
                seen.set()
        seen.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        if ready is not None:
            assert seen.wait(60), "".join(lines)
        proc.stdin.write("\n")
        proc.stdin.close()
        status = proc.wait(120)
        ended = time.monotonic()
    finally:
        proc.kill()
    reader.join(30)
    text = "".join(lines)
    before, mark, after = text.partition(END_MARK + "\n")
    assert mark and marked, text
    return status, before, after, ended - marked[0]


@pytest.mark.parametrize("case", list(LEFT_AT_EXIT))
def test_what_a_script_leaves_running_ends_with_it_quietly(case, tmp_path):
    body, ready = LEFT_AT_EXIT[case]
    script = PRELUDE + body + f"\nsys.stdin.readline()\nprint({END_MARK!r}, file=sys.stderr, flush=True)\n"
    raises = case in RAISES_AT_ITS_END
    if raises:
        script += f"raise RuntimeError({RAISED_TEXT!r})\n"
    status, before, after, exit_seconds = run_to_its_end(script, ready, str(tmp_path))
    assert status == (1 if raises else 0), before + after
    if raises:
        traceback, raised, after = after.partition(RAISED)
        assert traceback.startswith("Traceback") and raised, traceback + after
    assert after == "", after
    assert "nanobind" not in before, before
    # Within the exit's two seconds, which only work that does not end uses up.
    assert exit_seconds < 2.0, exit_seconds
