"""Several evaluation processes sharing one served model: episodes per second.

    PYTHONPATH=build/bench-overlay build/bench-venv/bin/python bench/shared_model_bench.py \
        [--clients 4] [--predict-ms 2] [--step-ms 2] [--episode-steps 50] [--seconds 8] \
        [--rounds 5] [--obs-floats 4] [--baseline PATH]

One process serves a PyModel whose predict takes --predict-ms (it sleeps, as a
native model that lets the interpreter lock go would); --clients processes
each run episodes of --episode-steps steps against it through PyModelClient, a
step being a predict and then an environment step that takes --step-ms. The
model runs one predict at a time, so with several clients their requests
queue: each reply should leave as soon as its own predict is done, and the
model should have the next one to do while that client steps. All clients
start together and are counted over the same --seconds; the row is the sum of
their episodes per second, the median over --rounds (and the spread). With
--baseline PATH each round also runs with another korvex build first on the
Python path (rows marked "(base)"), the two in alternating order: before and
after in one run. A benchmark, not a test: it prints a table and asserts
nothing.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time


def serve(args):
    from korvex._korvex import PyModel, ServeOptions

    wait = args.predict_ms / 1000.0

    def policy(obs, context):
        time.sleep(wait)
        return 0

    PyModel(policy).serve(args.address, ServeOptions(idle_timeout_seconds=30.0))


def client(args):
    import gymnasium as gym
    import numpy as np

    from korvex._korvex import PyEnvServer, PyModelClient

    class Env(gym.Env):
        observation_space = gym.spaces.Box(-1.0, 1.0, (args.obs_floats,), np.float32)
        action_space = gym.spaces.Discrete(2)

    server = PyEnvServer([Env()])
    contract = server.env_contract
    server.shutdown()
    deadline = time.monotonic() + 60
    while True:
        try:
            model = PyModelClient(args.address, contract, connect_timeout_seconds=5, request_timeout_seconds=60)
            break
        except (ConnectionError, TimeoutError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    obs = np.zeros(args.obs_floats, dtype=np.float32)
    step_wait = args.step_ms / 1000.0
    model.reset()
    model.predict(obs)  # resolves the route
    print("ready", flush=True)
    start_at = float(sys.stdin.readline())
    while time.monotonic() < start_at:
        time.sleep(0.0005)
    end_at = start_at + args.seconds
    episodes = steps = 0
    while True:
        model.reset()
        for _ in range(args.episode_steps):
            model.predict(obs)
            time.sleep(step_wait)  # the environment's step
            steps += 1
        if time.monotonic() >= end_at:
            break
        episodes += 1
    model.close()
    print(json.dumps({"episodes": episodes, "steps": steps}), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(args, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    address = f"tcp://127.0.0.1:{free_port()}"
    common = ["--address", address, "--predict-ms", str(args.predict_ms), "--step-ms", str(args.step_ms),
              "--episode-steps", str(args.episode_steps), "--seconds", str(args.seconds),
              "--obs-floats", str(args.obs_floats)]
    server = subprocess.Popen([sys.executable, __file__, "serve"] + common, env=env, stderr=subprocess.DEVNULL)
    clients = []
    try:
        clients = [subprocess.Popen([sys.executable, __file__, "client"] + common, env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                   for _ in range(args.clients)]
        for c in clients:
            if c.stdout.readline().strip() != "ready":
                raise RuntimeError("a client failed to start")
        # Counted from one instant, a little ahead, in every client alike.
        start_at = time.monotonic() + 0.2
        for c in clients:
            c.stdin.write(f"{start_at}\n")
            c.stdin.flush()
        episodes = 0
        for c in clients:
            out, _ = c.communicate(timeout=args.seconds + 60)
            episodes += json.loads(out.strip().splitlines()[-1])["episodes"]
        return episodes / args.seconds
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait()
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", nargs="?", choices=["serve", "client"], help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--predict-ms", type=float, default=2.0)
    parser.add_argument("--step-ms", type=float, default=2.0)
    parser.add_argument("--episode-steps", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--obs-floats", type=int, default=4, help="observation size (20000 makes a large request)")
    parser.add_argument("--baseline", metavar="PATH",
                        help="also run each round with PATH (a folder holding another korvex build) first on the "
                        "Python path, labelled '(base)'")
    args = parser.parse_args()
    if args.role == "serve":
        return serve(args)
    if args.role == "client":
        return client(args)

    rows = {"korvex": []}
    if args.baseline:
        rows["korvex (base)"] = []
    print(f"{args.clients} clients, predict {args.predict_ms} ms, step {args.step_ms} ms, "
          f"{args.episode_steps} steps an episode, {args.obs_floats} floats, {args.seconds} s a run; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for r in range(args.rounds):
        order = list(rows)
        if r % 2:
            order.reverse()
        for name in order:
            rate = one_run(args, args.baseline if name.endswith("(base)") else None)
            rows[name].append(rate)
            print(f"  round {r + 1}: {name:14} {rate:7.2f} episodes/s", flush=True)
    print(f"{'':14} {'median':>8} {'min':>8} {'max':>8}   episodes/s, load {os.getloadavg()[0]:.1f}")
    for name, rates in rows.items():
        print(f"{name:14} {statistics.median(rates):8.2f} {min(rates):8.2f} {max(rates):8.2f}")


if __name__ == "__main__":
    main()
