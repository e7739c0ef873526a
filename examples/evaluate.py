"""Evaluation: serve four CartPole-v1 lanes, evaluate a small Python policy on
them for a fixed set of seeded episodes and print the report; then serve the
same policy as a model endpoint and ask it for actions through PyModelClient.

    python examples/evaluate.py [episodes]
"""

import os
import socket
import sys
import tempfile
import threading
import time

import gymnasium as gym
import numpy as np

from korvex import PyEnvServer, PyModel, PyModelClient, ServeOptions

LANES = 4


def policy(obs, context):
    """Push the cart toward the pole's lean. `obs` holds one lane, or every
    lane of a request stacked on the first axis; the answer has the same form."""
    a = np.asarray(obs, dtype=np.float64)
    if a.ndim == 1:
        return int(a[2] + 0.5 * a[3] > 0)
    return [int(x) for x in (a[:, 2] + 0.5 * a[:, 3] > 0)]


def series(report, op):
    for t in report["telemetry"]:
        if t["op"] == op and t["metric"] == "rpc.total":
            return t
    return None


def percentiles(stat):
    if stat is None:
        return "-"
    return f"p50 {stat['p50']:.3f}  p95 {stat['p95']:.3f}  p99 {stat['p99']:.3f}"


def print_report(report, elapsed):
    episodes = report["episodes"]
    returns = [e["reward"] for e in episodes]
    steps = sum(e["steps"] for e in episodes)
    verdicts = [e["success"] for e in episodes if e["success"] is not None]
    success = f"{sum(verdicts)}/{len(verdicts)}" if verdicts else "- (no verdict in the final info)"
    rows = [
        ("episodes", f"{len(episodes)} (seeds {min(e['seed'] for e in episodes)}..{max(e['seed'] for e in episodes)})"),
        ("mean return", f"{np.mean(returns):.1f} (min {min(returns):.0f}, max {max(returns):.0f})"),
        ("success", success),
        ("env steps/s", f"{steps / elapsed:,.0f} ({steps} steps in {elapsed:.2f}s)"),
        ("predict ms", percentiles(series(report, "model.predict"))),
        ("env step ms", percentiles(series(report, "env.step"))),
    ]
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"  {name:<{width}}  {value}")


def evaluate(episodes):
    with tempfile.TemporaryDirectory(prefix="korvex-evaluate-") as tmp:
        address = "unix://" + os.path.join(tmp, "cartpole.sock")
        server = PyEnvServer([gym.make("CartPole-v1") for _ in range(LANES)], address=address)
        server.start()
        try:
            seeds = list(range(1000, 1000 + episodes))
            start = time.perf_counter()
            report = PyModel(policy).run_local_for_episodes(server.address(), episodes, seeds=seeds, close_env=True)
            elapsed = time.perf_counter() - start
        finally:
            server.shutdown()
    print(f"evaluated a Python policy on {LANES} CartPole-v1 lanes:")
    print_report(report, elapsed)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_and_query():
    # The served model answers one route per connected client; it stops by
    # itself once no request has come for a second.
    # The client is bound to one environment's contract: a one-lane CartPole's.
    probe = PyEnvServer([gym.make("CartPole-v1")])
    contract = probe.env_contract
    probe.shutdown()
    address = f"tcp://127.0.0.1:{free_port()}"
    model = PyModel(policy)
    thread = threading.Thread(target=model.serve, args=(address, ServeOptions(idle_timeout_seconds=1.0)))
    thread.start()
    # serve binds on its thread: the connect timeout waits for it to listen.
    client = PyModelClient(address, contract, connect_timeout_seconds=10, request_timeout_seconds=5)

    env = gym.make("CartPole-v1")
    obs, _ = env.reset(seed=1000)
    client.reset(1000)
    total, done = 0.0, False
    while not done:
        obs, reward, terminated, truncated, _ = env.step(client.predict(obs))
        total += reward
        done = terminated or truncated
    client.close()
    thread.join()
    print(f"served the same policy at {address}; one episode driven through PyModelClient returned {total:.0f}")


def main(episodes):
    evaluate(episodes)
    serve_and_query()
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 16))
