"""What a lane count costs: HalfCheetah lanes served by a PyEnvServer in one
process, PyModel.run_local_for_episodes with a NumPy MLP policy (one BLAS
thread) in another, seeded; several korvex builds in interleaved rounds, the
builds' order shuffled in each (a build is an overlay folder put first on
PYTHONPATH, as make bench's build/bench-overlay).

    build/bench-venv/bin/python bench/lane_count_ab.py driver \
        --build new=build/bench-overlay --build old=/elsewhere/build/bench-overlay \
        [--lanes 8 16 32 64] [--rounds 4] [--episodes 64] [--steps 250] [--plain] [--out FILE.jsonl]

With --plain each round also runs the same episodes without korvex, in one
process: "python threads" (one plain thread per lane, each stepping its own
environment and calling the policy on its own observation, the next seed when
its episode ends) and "one thread" (one thread stepping every environment in
turn): what one interpreter does with as many environments by itself.

One JSON line per run: env steps, elapsed time, the processor time of every
thread of both processes (schedstat, read just before and after the timed
episodes; a plain run's is its process's own count), their context switches,
the load average, and whether the run's returns, seed by seed, are those of
the first run at its lane count. A benchmark, not a test: it asserts nothing.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def counts(*pids):
    """(context switches, processor ns of each pid) over every thread of the processes."""
    from step_bench import _task_counts
    per = [_task_counts(pid) for pid in pids]
    return sum(w for w, _ in per), [c for _, c in per]


def make_env():
    import gymnasium as gym
    return gym.make("HalfCheetah-v5")


def serve(args):
    from korvex import PyEnvServer
    server = PyEnvServer([make_env() for _ in range(args.lanes)], address=args.address)
    server.start()
    print("address", server.address(), flush=True)
    for _ in sys.stdin:
        pass
    server.shutdown()


class Mlp:
    def __init__(self):
        import numpy as np
        rng = np.random.default_rng(0)
        self.np = np
        self.w = [rng.normal(0, 1 / np.sqrt(i), (i, o)) for i, o in ((17, 256), (256, 256), (256, 6))]

    def __call__(self, obs, context=None):
        np = self.np
        x = np.asarray(obs, dtype=np.float64)
        for w in self.w:
            x = np.tanh(x @ w)
        return x.astype(np.float32)


def client(args):
    from korvex import PyModel
    model = PyModel(Mlp())
    model.run_local_for_episodes(args.target, args.lanes, seeds=list(range(100000, 100000 + args.lanes)),
                                 max_episode_steps=args.steps)
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter_ns()
    report = model.run_local_for_episodes(args.target, args.episodes, seeds=list(range(args.episodes)),
                                          max_episode_steps=args.steps)
    elapsed = time.perf_counter_ns() - t0
    steps = sum(e["steps"] for e in report["episodes"])
    rets = {e["seed"]: e["reward"] for e in report["episodes"]}
    print("result", json.dumps({"elapsed_ns": elapsed, "steps": steps, "returns": rets}), flush=True)
    sys.stdin.readline()


def seed_queue(seeds):
    """Seeds handed out in order as lanes come free."""
    import queue
    q = queue.SimpleQueue()
    for s in seeds:
        q.put(s)
    return q


def run_episode(env, policy, seed, steps):
    obs, _ = env.reset(seed=seed)
    total = 0.0
    for n in range(1, steps + 1):
        obs, reward, terminated, truncated, _ = env.step(policy(obs))
        total += float(reward)
        if terminated or truncated:
            break
    return n, total


def plain(args):
    """The episodes without korvex: a thread per lane, or one thread for every lane."""
    import queue
    import threading
    envs = [make_env() for _ in range(args.lanes)]
    policy = Mlp()

    def timed(seeds):
        rets, counts = {}, []
        if args.role == "plain-one":
            # Every environment one step in turn, as a hand loop over a list of them.
            live = []
            for env in envs:
                try:
                    seed = seeds.get_nowait()
                except queue.Empty:
                    break
                live.append([env, seed, env.reset(seed=seed)[0], 0, 0.0])
            while live:
                for lane in list(live):
                    env, seed, obs, n, total = lane
                    obs, reward, terminated, truncated, _ = env.step(policy(obs))
                    n, total = n + 1, total + float(reward)
                    lane[2:] = [obs, n, total]
                    if terminated or truncated or n >= args.steps:
                        rets[seed] = total
                        counts.append(n)
                        try:
                            seed = seeds.get_nowait()
                            lane[1:] = [seed, env.reset(seed=seed)[0], 0, 0.0]
                        except queue.Empty:
                            live.remove(lane)
            return rets, counts

        def lane(env):
            while True:
                try:
                    seed = seeds.get_nowait()
                except queue.Empty:
                    return
                n, total = run_episode(env, policy, seed, args.steps)
                rets[seed] = total
                counts.append(n)

        threads = [threading.Thread(target=lane, args=(env,)) for env in envs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return rets, counts

    timed(seed_queue(range(100000, 100000 + args.lanes)))
    print("ready", flush=True)
    sys.stdin.readline()
    seeds = seed_queue(range(args.episodes))
    t0, c0 = time.perf_counter_ns(), time.process_time_ns()
    rets, counts = timed(seeds)
    elapsed, cpu = time.perf_counter_ns() - t0, time.process_time_ns() - c0
    print("result", json.dumps({"elapsed_ns": elapsed, "cpu_ns": cpu, "steps": sum(counts), "returns": rets}),
          flush=True)
    sys.stdin.readline()


def child(cmd, overlay, env_extra=None):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if overlay:
        env["PYTHONPATH"] = os.path.abspath(overlay)
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                            cwd="/tmp", start_new_session=True)


def expect(p, prefix):
    while True:
        line = p.stdout.readline()
        if not line:
            raise RuntimeError(f"child ended before {prefix!r}")
        if line.startswith(prefix):
            return line[len(prefix):].strip()


def timed_run(cl, *others):
    """Starts the client's timed episodes and reads its result, with the context
    switches and processor time of it and `others` around them."""
    try:
        expect(cl, "ready")
        w0, cpu0 = counts(cl.pid, *others)
        load0 = os.getloadavg()[0]
        cl.stdin.write("go\n")
        cl.stdin.flush()
        result = json.loads(expect(cl, "result "))
        w1, cpu1 = counts(cl.pid, *others)
        load1 = os.getloadavg()[0]
        cl.stdin.write("done\n")
        cl.stdin.flush()
        cl.stdin.close()
        cl.wait(60)
    finally:
        if cl.poll() is None:
            cl.kill()
            cl.wait()
    cpu = [b - a for a, b in zip(cpu0, cpu1)]
    return result, w1 - w0, cpu, (load0 + load1) / 2


def one_plain(role, lanes, episodes, steps):
    py = [sys.executable, os.path.abspath(__file__)]
    cl = child(py + [role, "--lanes", str(lanes), "--episodes", str(episodes), "--steps", str(steps)], None)
    result, switches, _, load = timed_run(cl)
    # The process's own count: the threads' listing would miss those that ended.
    return {"elapsed_ns": result["elapsed_ns"], "steps": result["steps"], "cpu_ns": result["cpu_ns"],
            "client_cpu_ns": result["cpu_ns"], "server_cpu_ns": 0, "switches": switches, "load": load,
            "returns": result["returns"]}


def one(overlay, lanes, episodes, steps, sock):
    py = [sys.executable, os.path.abspath(__file__)]
    srv = child(py + ["server", "--lanes", str(lanes), "--address", f"unix://{sock}"], overlay)
    try:
        target = expect(srv, "address ")
        cl = child(py + ["client", "--lanes", str(lanes), "--target", target, "--episodes", str(episodes),
                         "--steps", str(steps)], overlay)
        result, switches, (client_cpu, server_cpu), load = timed_run(cl, srv.pid)
        return {"elapsed_ns": result["elapsed_ns"], "steps": result["steps"], "cpu_ns": client_cpu + server_cpu,
                "client_cpu_ns": client_cpu, "server_cpu_ns": server_cpu, "switches": switches, "load": load,
                "returns": result["returns"]}
    finally:
        srv.stdin.close()
        try:
            srv.wait(60)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()


def driver(args):
    builds = [b.split("=", 1) for b in args.build]
    if args.plain:
        builds += [["python threads", "plain-threads"], ["one thread", "plain-one"]]
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="lanes-ab-") as sock_dir:
        rounds(args, builds, rng, sock_dir)


def rounds(args, builds, rng, sock_dir):
    first_returns = {}
    for r in range(args.rounds):
        for lanes in args.lanes:
            order = list(builds)
            rng.shuffle(order)
            for name, overlay in order:
                if overlay in ("plain-threads", "plain-one"):
                    res = one_plain(overlay, lanes, args.episodes, args.steps)
                else:
                    res = one(overlay, lanes, args.episodes, args.steps, f"{sock_dir}/{name}-{lanes}.sock")
                res.update(build=name, lanes=lanes, round=r)
                rets = res.pop("returns")
                res["ret_sum"] = sum(rets.values())
                # Every run of a lane count plays the same seeded episodes: their
                # returns, seed by seed, are the first run's.
                res["returns_equal"] = first_returns.setdefault(lanes, rets) == rets
                print(json.dumps(res), flush=True)
                if args.out:
                    with open(args.out, "a") as f:
                        f.write(json.dumps(res) + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["driver", "server", "client", "plain-threads", "plain-one"])
    p.add_argument("--build", action="append", default=[])
    p.add_argument("--lanes", type=int, nargs="+", default=[8])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--episodes", type=int, default=64)
    p.add_argument("--steps", type=int, default=250)
    p.add_argument("--address")
    p.add_argument("--target")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--plain", action="store_true", help="also the episodes without korvex (see above)")
    p.add_argument("--out", help="also append each run's line to this file")
    args = p.parse_args()
    if args.role == "driver":
        driver(args)
        return
    args.lanes = args.lanes[0]
    if args.role.startswith("plain"):
        plain(args)
    elif args.role == "server":
        serve(args)
    else:
        client(args)


if __name__ == "__main__":
    main()
