"""What korvex costs around an evaluation rather than in it.

    build/bench-venv/bin/python bench/side_costs.py [--seconds 10] [--rounds 9] [--repeats 20]

1. A PyTorch forward pass (an MLP 1024 wide, a batch of 256, torch's default
   threads) timed inside predict_fn during local runs against four served
   CartPole lanes, and in the main thread, in turns (--rounds): the policy's
   threads must run as fast there as anywhere (nothing narrows the processors
   they may use, and korvex's own threads leave them theirs).
2. Idle costs: processor time of a served CartPole with no client, and with a
   client stepping once a second, over --seconds each (server process and
   client process together, from /proc).

A benchmark, not a test: it prints figures and asserts nothing.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def process_cpu_seconds(pid):
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total / 1e9


def forward_check(repeats, rounds):
    import torch

    from korvex import PyEnvServer, PyModel

    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(1024, 1024), torch.nn.ReLU(), torch.nn.Linear(1024, 1024)).eval()
    x = torch.randn(256, 1024)

    def timed(n):
        with torch.no_grad():
            samples = []
            for _ in range(n):
                t0 = time.perf_counter()
                net(x)
                samples.append(time.perf_counter() - t0)
        return samples

    timed(5)  # the thread's OpenMP team starts with its first passes
    calls = [0]
    inside = []

    def policy(obs, context):
        calls[0] += 1
        if calls[0] % 10 == 0:
            # The team's threads sleep between calls a run makes: one pass
            # wakes them, as the warm-up does in the main thread.
            timed(1)
            inside.extend(timed(4))
        return 0

    def lane():
        env = gym.make("CartPole-v1")
        env.metadata = {k: v for k, v in env.metadata.items() if k != "autoreset_mode"}
        return env

    # The machine's own pace drifts by more than the difference looked for,
    # so the two are timed in turns: a short run with passes timed inside
    # predict_fn, then as many passes in the main thread, round after round;
    # each round's ratio compares passes a moment apart.
    server = PyEnvServer([lane() for _ in range(4)])
    server.start()
    ratios, inside_ms, main_ms = [], [], []
    try:
        model = PyModel(policy)
        for r in range(rounds):
            inside.clear()
            while len(inside) < repeats:
                model.run_local_for_episodes(server.address(), 4, seeds=[r * 4 + i for i in range(4)])
            here = statistics.median(inside) * 1e3
            timed(1)
            there = statistics.median(timed(len(inside))) * 1e3
            ratios.append(here / there)
            inside_ms.append(here)
            main_ms.append(there)
    finally:
        server.shutdown()
    print(f"torch forward (1024x1024 MLP, batch 256, {torch.get_num_threads()} threads), {rounds} rounds of "
          f"{repeats} passes inside predict_fn then as many in the main thread: median ms inside "
          f"{statistics.median(inside_ms):.2f}, main thread {statistics.median(main_ms):.2f}; inside / main thread, "
          f"median of the rounds {statistics.median(ratios):.2f}x (rounds {min(ratios):.2f} to {max(ratios):.2f}x)")


SERVER = r"""
import sys, gymnasium as gym
from korvex import PyEnvServer
env = gym.make("CartPole-v1")
env.metadata = {k: v for k, v in env.metadata.items() if k != "autoreset_mode"}
server = PyEnvServer(env, address=sys.argv[1])
server.start()
print("ready", flush=True)
sys.stdin.read()
server.shutdown()
"""

CLIENT = r"""
import sys, time
from korvex import PyEnvClient
client = PyEnvClient(sys.argv[1], connect_timeout_seconds=10, request_timeout_seconds=10)
client.reset(seeds=[0])
print("ready", flush=True)
while True:
    time.sleep(1.0)
    obs, reward, terminated, truncated, info = client.step(0)
    if terminated or truncated:
        client.reset()
"""


def idle_check(seconds, tmp):
    address = f"unix://{tmp}/idle.sock"
    server = subprocess.Popen([sys.executable, "-c", SERVER, address], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    client = None
    try:
        server.stdout.readline()
        time.sleep(1.0)
        before = process_cpu_seconds(server.pid)
        time.sleep(seconds)
        idle = (process_cpu_seconds(server.pid) - before) / seconds
        client = subprocess.Popen([sys.executable, "-c", CLIENT, address], stdout=subprocess.PIPE)
        if client.stdout.readline().strip() != b"ready":
            raise RuntimeError("the stepping client did not start")
        time.sleep(1.0)
        before = process_cpu_seconds(server.pid) + process_cpu_seconds(client.pid)
        time.sleep(seconds)
        slow = (process_cpu_seconds(server.pid) + process_cpu_seconds(client.pid) - before) / seconds
        if client.poll() is not None or server.poll() is not None:
            raise RuntimeError("the served CartPole or its stepping client ended during the measurement")
        print(f"idle costs over {seconds:.0f} s, share of one processor: a served CartPole with no client "
              f"{idle * 100:.2f}%; with a client stepping once a second (both processes) {slow * 100:.2f}%")
    finally:
        if client is not None:
            client.kill()
            client.wait()
        server.stdin.close()
        server.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--repeats", type=int, default=20, help="passes timed in each place per round")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of the forward pass check")
    args = parser.parse_args()
    import tempfile

    with tempfile.TemporaryDirectory(prefix="korvex-side-") as tmp:
        forward_check(args.repeats, args.rounds)
        idle_check(args.seconds, tmp)


if __name__ == "__main__":
    main()
