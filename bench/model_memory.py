"""What one large predict request costs the model server in resident memory:
a served PyModel (its own process) answers one predict of a 16 MiB observation; its peak resident set (VmHWM) before and after is printed with
the ratio to the request size.

    python bench/model_memory.py [--mib 16] [--predicts 1]
"""

import argparse
import os
import socket
import subprocess
import sys
import time

import gymnasium as gym
import numpy as np

SERVER = r"""
import sys
import numpy as np
from korvex import PyModel
address = sys.argv[1]
print("pid", flush=True)
PyModel(lambda obs, ctx: 0).serve(address)
"""


class BigObsEnv(gym.Env):
    def __init__(self, count, dtype):
        self.observation_space = gym.spaces.Box(0, 1, shape=(count,), dtype=dtype)
        self.action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        return np.zeros(self.observation_space.shape, self.observation_space.dtype), {}

    def step(self, action):
        return np.zeros(self.observation_space.shape, self.observation_space.dtype), 0.0, False, False, {}


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=16)
    parser.add_argument("--predicts", type=int, default=1)
    parser.add_argument("--dtype", default="float32", choices=["float32", "uint8", "float64"])
    args = parser.parse_args(argv)
    from korvex import PyEnvServer, PyModelClient

    dtype = np.dtype(args.dtype)
    count = args.mib * 1024 * 1024 // dtype.itemsize
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        address = f"127.0.0.1:{s.getsockname()[1]}"
    server = subprocess.Popen([sys.executable, "-c", SERVER, address], stdout=subprocess.PIPE)
    try:
        server.stdout.readline()
        env_server = PyEnvServer(BigObsEnv(count, dtype))
        contract = env_server.env_contract
        env_server.shutdown()
        deadline = time.monotonic() + 30
        while True:
            try:
                client = PyModelClient("tcp://" + address, contract, connect_timeout_seconds=2)
                break
            except ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        small = PyModelClient("tcp://" + address, contract, connect_timeout_seconds=2)
        client.reset(seed=0)
        time.sleep(0.2)
        before_hwm = status_kib(server.pid, "VmHWM")
        before_rss = status_kib(server.pid, "VmRSS")
        obs = np.random.default_rng(0).integers(0, 2, count).astype(dtype)
        for _ in range(args.predicts):
            client.predict(obs)
        after_hwm = status_kib(server.pid, "VmHWM")
        request = args.mib * 1024
        print(f"model server, one {args.mib} MiB {args.dtype} predict: peak RSS {before_hwm / 1024:.0f} -> {after_hwm / 1024:.0f} "
              f"MiB, +{(after_hwm - before_hwm) / 1024:.0f} MiB = {(after_hwm - before_hwm) / request:.1f}x the "
              f"request (RSS before {before_rss / 1024:.0f} MiB)")
        client.close()
        small.close()
    finally:
        server.terminate()
        server.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
