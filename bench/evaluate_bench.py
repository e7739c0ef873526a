"""Evaluation throughput: a Python policy evaluated on a served CartPole-v1 with
PyModel.run_local_for_episodes, on 1 and on 8 lanes, against the same policy
stepping Gymnasium in-process (one environment, and a synchronous vector of
as many environments as lanes). Prints env steps per second and the per-step
overhead of the served evaluation over the in-process loop.

    python bench/evaluate_bench.py [--episodes 64] [--lanes 1 8] [--rounds 3]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np

from korvex import PyEnvServer, PyModel


def policy(obs, context):
    a = np.asarray(obs, dtype=np.float64)
    if a.ndim == 1:
        return int(a[2] + 0.5 * a[3] > 0)
    return [int(x) for x in (a[:, 2] + 0.5 * a[:, 3] > 0)]


def batched_policy(obs):
    a = np.asarray(obs, dtype=np.float64)
    return (a[:, 2] + 0.5 * a[:, 3] > 0).astype(np.int64)


def korvex_run(lanes, seeds):
    """Seconds and env steps of one evaluation of len(seeds) episodes."""
    with tempfile.TemporaryDirectory(prefix="korvex-evalbench-") as tmp:
        server = PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)],
                             address="unix://" + os.path.join(tmp, "env.sock"))
        server.start()
        try:
            model = PyModel(policy)
            start = time.perf_counter()
            report = model.run_local_for_episodes(server.address(), len(seeds), seeds=seeds)
            elapsed = time.perf_counter() - start
        finally:
            server.shutdown()
    return elapsed, sum(e["steps"] for e in report["episodes"])


def gym_loop(seeds):
    """The same episodes, one after another, in-process."""
    env = gym.make("CartPole-v1")
    steps = 0
    start = time.perf_counter()
    for seed in seeds:
        obs, _ = env.reset(seed=seed)
        done = False
        while not done:
            obs, _, terminated, truncated, _ = env.step(policy(obs, None))
            steps += 1
            done = terminated or truncated
    return time.perf_counter() - start, steps


def gym_vector(lanes, episodes):
    """A synchronous vector of `lanes` environments until `episodes` have ended."""
    env = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(lanes)])
    obs, _ = env.reset(seed=list(range(1000, 1000 + lanes)))
    ended = 0
    steps = 0
    start = time.perf_counter()
    while ended < episodes:
        obs, _, terminated, truncated, _ = env.step(batched_policy(obs))
        steps += lanes
        ended += int(np.sum(terminated | truncated))
    elapsed = time.perf_counter() - start
    env.close()
    return elapsed, steps


def best(runs):
    """The fastest round (seconds per step) and its steps per second."""
    per_step = min(t / s for t, s in runs)
    return per_step, 1.0 / per_step


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=64)
    parser.add_argument("--lanes", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    seeds = list(range(1000, 1000 + args.episodes))

    loop_step, loop_rate = best([gym_loop(seeds) for _ in range(args.rounds)])
    print(f"in-process Gymnasium, one env, {args.episodes} episodes: {loop_rate:,.0f} steps/s "
          f"({loop_step * 1e6:.1f} us/step)")
    print(f"{'lanes':>5}  {'korvex steps/s':>14}  {'us/step':>8}  {'overhead us/step':>16}  "
          f"{'gym vector steps/s':>18}")
    served = {lanes: best([korvex_run(lanes, seeds) for _ in range(args.rounds)]) for lanes in args.lanes}
    # Only after every served run: Gymnasium's vector environment writes its
    # autoreset mode into the metadata dict that CartPole's class shares, and
    # lanes made afterwards would report NEXT_STEP autoreset.
    for lanes in args.lanes:
        k_step, k_rate = served[lanes]
        _, v_rate = best([gym_vector(lanes, args.episodes) for _ in range(args.rounds)])
        print(f"{lanes:>5}  {k_rate:>14,.0f}  {k_step * 1e6:>8.1f}  {(k_step - loop_step) * 1e6:>16.1f}  "
              f"{v_rate:>18,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
