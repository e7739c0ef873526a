"""A script may end with servers and clients of the module in any state: the
interpreter exits cleanly (status 0, no abort), never calling into Python once
it is going away. Each case runs in its own interpreter."""

import subprocess
import sys
import textwrap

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
}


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
