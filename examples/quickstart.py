"""Quickstart: serve four CartPole-v1 lanes on a Unix socket and step them from
a vector client with random actions for a few seconds.

    python examples/quickstart.py [seconds]
"""

import os
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np

from korvex import PyEnvServer, PyVectorEnvClient

LANES = 4


def make_lane():
    # Each lane restarts its own episode on the step after one ends, so the
    # client never has to reset all four lanes because one of them finished.
    return gym.wrappers.Autoreset(gym.make("CartPole-v1"))


def main(seconds: float) -> int:
    with tempfile.TemporaryDirectory(prefix="korvex-quickstart-") as tmp:
        address = "unix://" + os.path.join(tmp, "cartpole.sock")
        server = PyEnvServer([make_lane() for _ in range(LANES)], address=address)
        server.start()
        try:
            client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
            rng = np.random.default_rng(0)
            client.reset(seeds=list(range(LANES)))

            running = np.zeros(LANES)
            returns = []
            steps = 0
            start = time.perf_counter()
            while time.perf_counter() - start < seconds:
                actions = rng.integers(0, 2, size=LANES).tolist()
                _obs, rewards, terminated, truncated, _info = client.step(actions)
                steps += 1
                running += np.asarray(rewards)
                done = np.asarray(terminated) | np.asarray(truncated)
                returns.extend(running[done].tolist())
                running[done] = 0.0
            elapsed = time.perf_counter() - start
            client.close()
        finally:
            server.shutdown()

    mean_return = sum(returns) / len(returns) if returns else float("nan")
    print(f"served {LANES} CartPole-v1 lanes at {address}")
    print(f"episodes finished: {len(returns)}")
    print(f"mean return:       {mean_return:.1f}")
    print(f"steps per second:  {steps * LANES / elapsed:,.0f} lane steps ({steps / elapsed:,.0f} vector steps)")
    return 0


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 3.0))
