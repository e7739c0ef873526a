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
