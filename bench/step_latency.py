"""Per-step round trip of a served environment against the same environment
stepped in-process: median and p99 over TCP and a Unix socket, for
CartPole-v1 and for an environment with a 224x224x3 uint8 observation.

    python bench/step_latency.py [--steps N] [--warmup N]

A benchmark, not a test: it prints a table and asserts nothing.
"""

import argparse
import os
import statistics
import tempfile
import time

import gymnasium as gym
import numpy as np

from korvex import PyEnvClient, PyEnvServer


class ImageEnv(gym.Env):
    """Camera-sized observations with negligible simulation cost, so the
    table shows what moving 150 KB per step costs."""

    metadata = {"render_modes": []}

    def __init__(self):
        self.observation_space = gym.spaces.Box(0, 255, shape=(224, 224, 3), dtype=np.uint8)
        self.action_space = gym.spaces.Discrete(2)
        self._frames = np.random.default_rng(0).integers(0, 256, size=(8, 224, 224, 3), dtype=np.uint8)
        self._t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self._t = 0
        return self._frames[0], {}

    def step(self, action):
        self._t += 1
        return self._frames[self._t % len(self._frames)], 1.0, False, False, {}


ENVS = {
    "CartPole-v1": lambda: gym.wrappers.Autoreset(gym.make("CartPole-v1")),
    "image 224x224x3 u8": ImageEnv,
}


def percentile(sorted_values, q):
    index = min(len(sorted_values) - 1, max(0, round(q * (len(sorted_values) - 1))))
    return sorted_values[index]


def summarize(samples_ns):
    ordered = sorted(samples_ns)
    return statistics.median(ordered) / 1e3, percentile(ordered, 0.99) / 1e3


def time_steps(step, warmup, steps):
    for _ in range(warmup):
        step()
    samples = []
    clock = time.perf_counter_ns
    for _ in range(steps):
        t0 = clock()
        step()
        samples.append(clock() - t0)
    return summarize(samples)


def in_process(make_env, warmup, steps):
    env = make_env()
    env.reset(seed=0)
    try:
        return time_steps(lambda: env.step(1), warmup, steps)
    finally:
        env.close()


def served(make_env, address, warmup, steps):
    server = PyEnvServer(make_env(), address=address)
    server.start()
    try:
        client = PyEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=30)
        client.reset(seeds=[0])
        try:
            return time_steps(lambda: client.step(1), warmup, steps)
        finally:
            client.close()
    finally:
        server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--warmup", type=int, default=300)
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="korvex-bench-") as tmp:
        for name, make_env in ENVS.items():
            base = in_process(make_env, args.warmup, args.steps)
            rows.append((name, "in-process", *base, 1.0, 1.0))
            for transport, address in (("tcp", "127.0.0.1:0"), ("unix", "unix://" + os.path.join(tmp, "bench.sock"))):
                median, p99 = served(make_env, address, args.warmup, args.steps)
                rows.append((name, transport, median, p99, median / base[0], p99 / base[1]))

    header = ("environment", "transport", "median us", "p99 us", "median x", "p99 x")
    print(f"{header[0]:<20} {header[1]:<11} {header[2]:>10} {header[3]:>10} {header[4]:>9} {header[5]:>9}")
    for name, transport, median, p99, rm, rp in rows:
        print(f"{name:<20} {transport:<11} {median:>10.1f} {p99:>10.1f} {rm:>9.1f} {rp:>9.1f}")
    print(f"({args.steps} timed steps after {args.warmup} warm-up steps each; ratios against in-process)")


if __name__ == "__main__":
    main()
