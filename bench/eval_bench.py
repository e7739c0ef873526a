"""Whole seeded evaluations on realistic workloads: korvex against the loop a
user writes with Gymnasium's AsyncVectorEnv, in interleaved rounds.

    make bench                      # runs this after step_bench.py
    build/bench-venv/bin/python bench/eval_bench.py [--rounds 3] [--lanes 4 8] \
        [--workloads cartpole cheetah pong native wait pipe tcp] [--wide-lanes 16 32 64] \
        [--pipe-wait-ms 0.3 1 3] [--tcp-wait-ms 0.5 1 3.3] [--only TEXT] [--baseline PATH]

Systems, for each workload (bench/eval_workloads.py) and lane count:
  gym AsyncVectorEnv loop      AsyncVectorEnv(shared_memory=True), default autoreset,
                               one batched policy call per step (the reference: × Async)
  korvex lanes                 PyModel.run_local_for_episodes against a PyEnvServer of lanes
  korvex served Async          the same against a PyVectorEnvServer serving an AsyncVectorEnv
                               (next-step autoreset: its episodes take no seeds, so their
                               returns are not compared)
  hand loop, served lanes      the Gymnasium loop written over PyVectorEnvClient and served lanes
  hand loop, served Async      the same loop against the served AsyncVectorEnv: with the
                               Gymnasium loop, what serving it costs
  korvex served Sync           run_local_for_episodes against a PyVectorEnvServer serving a
                               SyncVectorEnv, one call for every lane (not for Pong, whose
                               heavy Python step wants worker processes; next-step
                               autoreset, no seeds)
  hand loop, served Sync       the Gymnasium loop over PyVectorEnvClient and that served
                               SyncVectorEnv (not for Pong)
  python threads, no korvex    one process, one plain Python thread per lane, each stepping
                               its own environment and calling the policy itself on its one
                               row, the next seed when its episode ends (the pipe and tcp
                               workloads only): what one interpreter does without korvex

At the wide lane counts (--wide-lanes: the counts not already in --lanes;
16, 32 and 64 in a run that names no --lanes, none in one that names them
without --wide-lanes) CartPole and HalfCheetah run with one torch thread, and
only the Gymnasium loop with as many AsyncVectorEnv workers, korvex lanes and
korvex served Sync: where lanes stop paying, and what serves that many
environments instead. The pipe and tcp workloads run their whole row groups at
the wide counts up to 16 as well; the other workloads run at --lanes only.

The native and wait workloads are environments whose step lets the
interpreter lock go for long (5 ms by default), computing in one native call
or waiting: the case lanes are for. The pipe workload's step waits on a
simulator subprocess of its own over a pipe (--pipe-wait-ms: 0.3, 1 and 3 ms,
one row group each, named pipe0.3 and so on), at the lane counts and at the
wide ones up to 16, beside the Gymnasium loop, a served SyncVectorEnv and plain
threads. The tcp workload (not run unless named in --workloads: it adds some
minutes) is the same environment asking one simulator server that all of a
run's environments share, over TCP on loopback, one connection each (in an
AsyncVectorEnv, each worker's own), which answers each after --tcp-wait-ms
(0.5, 1 and 3.3 ms: groups tcp0.5 and so on), on a thread per connection so
that the waits overlap; the driver starts it for every run, and its processor
time counts in srv as the pipe workload's simulators' does. Its rows are the
pipe ones and korvex served Async.

Every server runs in its own process, every client in another; CPU is the
processor time of every thread of the whole process tree (client, server,
AsyncVectorEnv's workers, the simulators), read from /proc just before and
after the timed episodes. Returns are checked equal to the Gymnasium loop's,
episode by episode. With --baseline PATH every korvex row runs again right
after its own with another korvex build first on the Python path (rows marked
"(base)"); with --variant every korvex row runs again with some environment
settings (KORVEX_POLL_OFF switches kinds of polling off: an A/B of each).
A benchmark, not a test: it prints a table and asserts nothing.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from step_bench import Child, Tally, _task_counts, snapshot  # noqa: E402

WORKLOADS = os.path.join(HERE, "eval_workloads.py")
SYSTEMS = [
    ("gym AsyncVectorEnv loop", "gym-async"),
    ("korvex lanes", "korvex-lanes"),
    ("korvex served Async", "served-async"),
    ("hand loop, served lanes", "hand"),
    ("hand loop, served Async", "hand-async"),
    ("korvex served Sync", "served-sync"),
    ("hand loop, served Sync", "hand-sync"),
    ("python threads, no korvex", "threads"),
]
# Systems that run in the client's process alone, with no server.
UNSERVED = {"gym-async", "threads"}
# A served SyncVectorEnv steps every lane in the server's one thread, one after
# another: not for Pong, whose step is heavy Python that worker processes share
# out. HalfCheetah's step is mostly Python around a short simulation, so it is
# measured there too.
SYNC_SYSTEMS = {"served-sync", "hand-sync"}
SYNC_WORKLOADS = {"cartpole", "cheetah", "native", "wait", "pipe"}
WIDE_SYSTEMS = {"gym-async", "korvex-lanes", "served-sync"}
WIDE_WORKLOADS = {"cartpole", "cheetah"}
STARTUP_SECONDS = 120
# Workloads whose policy is a rule, not a network: one row per lane count.
UNTORCHED = {"cartpole", "native", "wait", "pipe", "tcp"}
# The pipe and tcp workloads: a step waiting on a simulator, against the
# Gymnasium loop, the ways of serving it (lanes, or one call for every lane)
# and plain threads; their row groups are named by their wait (pipe0.3).
SIMULATED_SYSTEMS = {
    "pipe": {"gym-async", "korvex-lanes", "served-sync", "threads"},
    "tcp": {"gym-async", "korvex-lanes", "served-async", "served-sync", "threads"},
}
PIPE_MOST_LANES = 16
DEFAULT_LANES = [4, 8]
DEFAULT_WIDE_LANES = [16, 32, 64]


@dataclass
class Row:
    workload: str
    system: str  # eval_workloads.py's --system
    label: str
    lanes: int
    torch_threads: int
    pythonpath: str = None  # a baseline korvex build first on the path
    env: tuple = ()  # NAME=VALUE settings of a variant's processes
    wait_ms: float = None  # the pipe or tcp workload's wait; its name then shows it (pipe0.3)
    python: str = None  # the interpreter of its processes; None: this one

    @property
    def kind(self):
        """eval_workloads.py's --workload."""
        return self.workload.rstrip("0123456789.") if self.wait_ms is not None else self.workload

    @property
    def key(self):
        return (self.workload, self.label, self.lanes, self.torch_threads, self.pythonpath is not None, self.env)

    @property
    def served(self):
        return self.system not in UNSERVED


def rows_of(args):
    out = []
    groups = []
    for workload in args.workloads:
        if workload in SIMULATED_SYSTEMS:
            waits = args.pipe_wait_ms if workload == "pipe" else args.tcp_wait_ms
            groups += [(f"{workload}{ms:g}", workload, ms) for ms in waits]
        else:
            groups.append((workload, workload, None))
    for workload, kind, wait_ms in groups:
        threads = [1] if kind in UNTORCHED else args.torch_threads
        if kind in WIDE_WORKLOADS:
            wide = [n for n in args.wide_lanes if n not in args.lanes]
        elif kind in SIMULATED_SYSTEMS:
            wide = [n for n in args.wide_lanes if n not in args.lanes and n <= PIPE_MOST_LANES]
        else:
            wide = []
        for t in threads:
            for lanes in args.lanes + (wide if t == 1 else []):
                for label, system in SYSTEMS:
                    if kind in SIMULATED_SYSTEMS:
                        if system not in SIMULATED_SYSTEMS[kind]:
                            continue
                    elif system == "threads":
                        continue
                    elif lanes in wide:
                        if system not in WIDE_SYSTEMS:
                            continue
                    elif system in SYNC_SYSTEMS and kind not in SYNC_WORKLOADS:
                        continue
                    row = Row(workload, system, label, lanes, t, wait_ms=wait_ms)
                    out.append(row)
                    if args.baseline and row.served:
                        out.append(Row(workload, system, label + " (base)", lanes, t,
                                       os.path.abspath(args.baseline), wait_ms=wait_ms, python=args.baseline_python))
                    for variant in args.variant or []:
                        if row.served:
                            name, _, settings = variant.partition(":")
                            out.append(Row(workload, system, f"{label} ({name})", lanes, t,
                                           env=tuple(settings.split()), wait_ms=wait_ms))
    if args.only:
        out = [r for r in out if any(s in f"{r.workload} {r.label} {r.lanes}" for s in args.only)]
    return out


# Each row's env step latency in every round: (p50 ms, p99 ms).
latencies = {}


def step_latency(row):
    """The median of the rounds' step p50 and the largest of their p99, in ms."""
    rounds = latencies.get(row.key)
    if not rounds:
        return "-"
    p50s = sorted(p for p, _ in rounds)
    return f"{p50s[len(p50s) // 2]:.2f}/{max(p for _, p in rounds):.1f}"


def run_once(row, args, tmp, round_index):
    label = f"r{round_index}-{row.workload}-{row.system}-{row.lanes}-{row.torch_threads}" + (
        "-base" if row.pythonpath else "") + "".join("-" + "".join(c for c in e if c.isalnum()) for e in row.env)
    common = ["--workload", row.kind, "--system", row.system, "--lanes", str(row.lanes),
              "--torch-threads", str(row.torch_threads), "--native-size", str(args.native_size), "--wait-ms",
              str(args.wait_ms if row.wait_ms is None else row.wait_ms)]
    settings = list(row.env)
    if row.kind in ("native", "wait", "pipe", "tcp"):
        # One BLAS thread: each step's product is one native call on the
        # stepping thread, as a simulator's would be.
        settings += ["OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1"]
    elif row.torch_threads > 0 and row.workload != "cartpole":
        # torch.set_num_threads reaches only the thread that calls it: a policy
        # called on other threads (korvex's model threads, any thread pool)
        # would otherwise start OpenMP and MKL teams of every processor's size.
        settings += [f"OMP_NUM_THREADS={row.torch_threads}", f"MKL_NUM_THREADS={row.torch_threads}"]
    python = row.python or sys.executable
    py = (["env", *settings] if settings else []) + [python, WORKLOADS]
    server = client = simulator = None
    try:
        if row.kind == "tcp":
            # One simulator a run, which every environment of the run asks.
            simulator = Child([python, WORKLOADS, "simulator", "--wait-ms", str(row.wait_ms)], tmp,
                              label + "-simulator")
            common += ["--simulator", simulator.expect("address ", STARTUP_SECONDS)]
        target = ""
        if row.served:
            server = Child(py + ["server", "--address", f"unix://{os.path.join(tmp, label + '.sock')}"] + common, tmp,
                           label + "-server", row.pythonpath)
            target = server.expect("address ", STARTUP_SECONDS)
        # Whole waves of one episode a lane: every lane runs in the timed part,
        # and a served vector environment, which steps all its lanes at once,
        # ends as many episodes as it was asked for.
        episodes = -(-max(args.episodes.get(row.kind, row.lanes), row.lanes) // row.lanes) * row.lanes
        client = Child(py + ["client", "--target", target, "--episodes", str(episodes), "--seed-base",
                             str(args.seed_base)] + common, tmp, label + "-client", row.pythonpath)
        client.expect("ready", STARTUP_SECONDS)
        before = snapshot(server and server.pid, client.pid)
        simulator_before = _task_counts(simulator.pid) if simulator else (0, 0)
        client.send("go")
        result = json.loads(client.expect("result ", 1800))
        after = snapshot(server and server.pid, client.pid)
        simulator_after = _task_counts(simulator.pid) if simulator else (0, 0)
        client.send("done")
        if len(result["returns"]) != episodes:
            raise RuntimeError(f"{len(result['returns'])} episodes instead of {episodes}")
        if "p50_ms" in result:
            latencies.setdefault(row.key, []).append((result["p50_ms"], result["p99_ms"]))
        # The shared simulator counts on the server side, as the pipe
        # workload's simulators, children of whatever steps them, do.
        return Tally(samples_ns=[], elapsed_ns=int(result["elapsed_ns"]), steps=int(result["steps"]),
                     returns={int(seed): ret for seed, ret in result["returns"]},
                     switches=after[0] - before[0] + simulator_after[0] - simulator_before[0],
                     server_cpu_ns=after[1] - before[1] + simulator_after[1] - simulator_before[1],
                     client_cpu_ns=after[2] - before[2])
    finally:
        for child in (client, server, simulator):
            if child is not None:
                child.stop()


def print_table(rows, tallies):
    def rate(r):
        t = tallies[r.key]
        return t.steps * 1e9 / t.elapsed_ns if t.failure is None and t.elapsed_ns else 0.0

    def cpu_per_k(r):
        t = tallies[r.key]
        return (t.server_cpu_ns + t.client_cpu_ns) / t.steps * 1000 / 1e9

    def reference(r):
        for b in rows:
            if b.workload == r.workload and b.lanes == r.lanes and b.torch_threads == r.torch_threads \
                    and b.system == "gym-async" and rate(b):
                return b
        return None

    header = (f"{'workload':<9} {'torch':>5} {'system':<35} {'lanes':>5} {'env steps/s':>12} {'× Async':>8} "
              f"{'CPU s/1k':>9} {'× Async':>8} {'cli s/1k':>9} {'srv s/1k':>9} {'csw/step':>9} {'step ms p50/p99':>16} "
              f"{'returns':>8}")
    print(header)
    print("-" * len(header))
    for r in rows:
        t = tallies[r.key]
        lead = f"{r.workload:<9} {r.torch_threads or 'dflt':>5} {r.label:<35} {r.lanes:>5}"
        if t.failure is not None:
            print(f"{lead} failed: {t.failure}")
            continue
        ref = reference(r)
        ref_t = tallies[ref.key] if ref else None
        if r.system in ("served-async", "served-sync"):
            check = "-"
        elif ref_t is None or ref_t.returns is None:
            check = "no ref"
        else:
            check = "equal" if t.returns == ref_t.returns and t.returns_stable else "DIFFER"
        speed = f"{rate(r) / rate(ref):.2f}" if ref else "-"
        cpu = f"{cpu_per_k(r) / cpu_per_k(ref):.2f}" if ref else "-"
        print(f"{lead} {rate(r):>12,.0f} {speed:>8} {cpu_per_k(r):>9.3f} {cpu:>8} "
              f"{t.client_cpu_ns / t.steps * 1000 / 1e9:>9.3f} {t.server_cpu_ns / t.steps * 1000 / 1e9:>9.3f} "
              f"{t.switches / t.steps:>9.2f} {step_latency(r):>16} {check:>8}")
    print("env steps/s over whole seeded episodes (every lane stepped counts); × Async: over the Gymnasium "
          "AsyncVectorEnv loop of the same workload, lanes and torch threads; CPU s/1k: processor seconds per 1,000 "
          "env steps of the whole process tree (cli: the client process, srv: the server, every worker and the "
          "simulators); "
          "step ms: an env step's latency (one step call of a loop, korvex's env.step round trip), the rounds' "
          "median p50 and largest p99; returns: every episode's return equal to the Gymnasium loop's, in every "
          "round.")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--lanes", type=int, nargs="+",
                        help=f"lane counts (default: {' '.join(map(str, DEFAULT_LANES))})")
    parser.add_argument("--wide-lanes", type=int, nargs="*",
                        help="more lane counts: CartPole and HalfCheetah (one torch thread) run korvex lanes and a "
                        "served SyncVectorEnv beside Gymnasium's loop at each; the pipe and tcp workloads run all "
                        "their rows at each up to 16; counts already in --lanes are skipped (default: "
                        f"{' '.join(map(str, DEFAULT_WIDE_LANES))} when --lanes is not given, none when it is)")
    parser.add_argument("--workloads", nargs="+", default=["cartpole", "cheetah", "pong", "native", "wait", "pipe"],
                        choices=["cartpole", "cheetah", "pong", "native", "wait", "pipe", "tcp"])
    parser.add_argument("--torch-threads", type=int, nargs="+", default=[1, 0],
                        help="torch's threads for the network policies (0: torch's default)")
    parser.add_argument("--episodes", nargs="*",
                        default=["cartpole=48", "cheetah=16", "pong=16", "native=16", "wait=16", "pipe=16",
                                 "tcp=16"],
                        metavar="WORKLOAD=N", help="episodes a row runs (default: one per lane)")
    parser.add_argument("--seed-base", type=int, default=1000)
    parser.add_argument("--native-size", type=int, default=448,
                        help="the native workload's matrix side (448: a product of about 5 ms)")
    parser.add_argument("--wait-ms", type=float, default=5.0, help="the wait workload's wait in a step")
    parser.add_argument("--pipe-wait-ms", type=float, nargs="+", default=[0.3, 1.0, 3.0],
                        help="the pipe workload's simulator waits, one row group each")
    parser.add_argument("--tcp-wait-ms", type=float, nargs="+", default=[0.5, 1.0, 3.3],
                        help="the tcp workload's simulator waits, one row group each")
    parser.add_argument("--baseline", metavar="PATH", help="also run every korvex row with PATH first on the path")
    parser.add_argument("--baseline-python", metavar="PYTHON",
                        help="run the baseline rows under this interpreter (another Python version's build: the "
                        "baseline PATH holds its extension)")
    parser.add_argument("--variant", action="append", metavar="NAME:NAME=VALUE ...",
                        help="also run every korvex row with these environment settings, labelled (NAME); for "
                        "example 'no-wait:KORVEX_POLL_OFF=wait' (repeatable)")
    parser.add_argument("--only", action="append", help="run only rows whose label contains this (repeatable)")
    args = parser.parse_args(argv)
    # Lane counts the user names are all that run: the wide ones join only
    # the default run, or where --wide-lanes names them.
    if args.wide_lanes is None:
        args.wide_lanes = DEFAULT_WIDE_LANES if args.lanes is None else []
    if args.lanes is None:
        args.lanes = DEFAULT_LANES
    args.episodes = {k: int(v) for k, v in (e.split("=", 1) for e in args.episodes)}
    return args


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    rows = rows_of(args)
    tallies = {r.key: Tally() for r in rows}
    load_before = os.getloadavg()[0]
    tmp = tempfile.mkdtemp(prefix="korvex-eval-bench-")
    try:
        for n in range(args.rounds):
            order = rows[n % len(rows):] + rows[: n % len(rows)]
            for r in order:
                t = tallies[r.key]
                if t.failure is not None:
                    continue
                try:
                    part = run_once(r, args, tmp, n)
                except Exception as e:  # one row's failure is reported, the run goes on
                    t.failure = str(e) or type(e).__name__
                    print(f"round {n + 1}: {r.workload} {r.label} {r.lanes}: failed: {t.failure}", file=sys.stderr,
                          flush=True)
                    continue
                t.add(part, with_returns=True)
            print(f"round {n + 1}/{args.rounds} done", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print()
    print_table(rows, tallies)
    print(f"{args.rounds} interleaved rounds; {os.cpu_count()} CPUs; 1-minute load average {load_before:.1f} at the "
          f"start, {os.getloadavg()[0]:.1f} at the end.")


if __name__ == "__main__":
    main()
