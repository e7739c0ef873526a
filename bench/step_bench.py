"""Step latency and lane throughput of korvex against its peers and the bare
gRPC floor, interleaved in rounds in one process tree.

    make bench                      # builds everything, installs dm-env-rpc into build/bench-venv, runs this
    build/bench-venv/bin/python bench/step_bench.py --echo-bin build/bench/bench/grpc_sync_echo \
        [--rounds 6] [--steps 2000] [--warmup 200] [--only SUBSTRING] [--baseline PATH]
        [--baseline-python PYTHON]

Contenders (every server in its own process, stepped from another process):
korvex PyEnvServer/PyEnvClient (CartPole-v1 with autoreset and a 224x224x3 uint8
image env, Unix socket and TCP); dm_env_rpc's Python server and client on the
same environments; a grpcio Python bidi echo; the gRPC C++ sync-API bidi echo
(bench/grpc_echo/); env.step in-process; and CartPole lane throughput, korvex
PyEnvServer([...]) with PyVectorEnvClient against Gymnasium's AsyncVectorEnv
(shared memory) and SyncVectorEnv. Each round runs every contender once, so
machine noise hits all alike; samples are pooled over the rounds. With
--baseline PATH every korvex row runs a second time, right after its own, with
another korvex build first on the Python path (rows marked "(base)"), so a
change is measured against its base in the same run. With --baseline-python
the baseline rows run under that interpreter: the same code built for another
Python version, side by side.

Context switches are summed over every thread of the client and server process
trees (/proc/<pid>/task/*/status), CPU time from /proc/<pid>/task/*/schedstat;
both are read just before and after the timed steps. A benchmark, not a test:
it prints tables and asserts nothing. A contender that fails prints
"failed: <reason>" and the run goes on.
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROLES = os.path.join(HERE, "step_bench_roles.py")
IMAGE_BYTES = 224 * 224 * 3
STARTUP_SECONDS = 60


@dataclass
class Contender:
    name: str  # row label
    transport: str  # "unix", "tcp" or "-"
    payload: str  # "cartpole", "image", "64 B", ...
    client: list  # command; "{target}" and "{server_pid}" are filled in
    server: list = None  # command printing "address <target>"; None: the client stands alone
    address: str = None  # what the server is told to listen on; "{sock}" becomes a fresh socket path
    lanes: int = 0  # > 0: a throughput row (env steps per second)
    kind: str = ""  # "korvex", "dm", "echo-py", "echo-cpp", "in-process", "gym-async", "gym-sync"
    unavailable: str = None  # why this contender cannot run at all
    pythonpath: str = None  # put first on the path of its server and client (a baseline korvex build)
    episodes: int = 0  # > 0: an evaluation row (whole seeded episodes, env steps per second)


@dataclass
class Tally:
    samples_ns: list = field(default_factory=list)
    elapsed_ns: int = 0
    steps: int = 0
    switches: int = 0
    server_cpu_ns: int = 0
    client_cpu_ns: int = 0
    failure: str = None
    returns: dict = None  # an evaluation's {seed: return}; None until the first round
    returns_stable: bool = True  # every round gave the same returns

    def add(self, part, with_returns):
        """Pools one round's partial tally into this one; with_returns also
        notes whether the round's returns equal the rounds' before."""
        self.samples_ns += part.samples_ns
        self.elapsed_ns += part.elapsed_ns
        self.steps += part.steps
        self.switches += part.switches
        self.server_cpu_ns += part.server_cpu_ns
        self.client_cpu_ns += part.client_cpu_ns
        if with_returns:
            if self.returns is not None and self.returns != part.returns:
                self.returns_stable = False
            self.returns = part.returns


# /proc accounting


def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def _tree(pid, children):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def _task_counts(pid):
    """(context switches, CPU ns) summed over the threads of one process."""
    switches = cpu = 0
    base = f"/proc/{pid}/task"
    try:
        tasks = os.listdir(base)
    except OSError:
        return 0, 0
    for tid in tasks:
        try:
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            with open(f"{base}/{tid}/schedstat") as f:
                cpu += int(f.read().split()[0])
        except OSError:
            continue
    return switches, cpu


def snapshot(server_pid, client_pid):
    """Context switches of both trees, CPU ns of the server side and of the client.
    A client's own children (AsyncVectorEnv's workers) count as its server side."""
    children = _children_map()
    client_switches, client_cpu = _task_counts(client_pid)
    server_side = _tree(server_pid, children) if server_pid else []
    server_side += [p for p in _tree(client_pid, children) if p != client_pid]
    server_switches = server_cpu = 0
    for p in server_side:
        s, c = _task_counts(p)
        server_switches += s
        server_cpu += c
    return client_switches + server_switches, server_cpu, client_cpu


# Child processes


class Child:
    """A started process whose stdout is read line by line with deadlines."""

    def __init__(self, command, log_dir, label, pythonpath=None):
        self.label = label
        self.stderr_path = os.path.join(log_dir, f"{label}.stderr")
        self._stderr = open(self.stderr_path, "wb")
        env = dict(os.environ)
        # Children run in this folder: a relative entry of the caller's path
        # would name another folder here, and import another korvex.
        paths = ([pythonpath] if pythonpath else []) + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        if paths:
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
        try:
            self.proc = subprocess.Popen(
                command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=self._stderr,
                start_new_session=True,  # its own process group: its children die with it
                cwd=HERE,
                env=env,
            )
        except OSError:
            self._stderr.close()
            raise
        self._buffer = b""

    @property
    def pid(self):
        return self.proc.pid

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{self.label}: no answer within {timeout:.0f}s{self._last_error()}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    self.proc.wait(timeout=5)
                    raise RuntimeError(f"{self.label} exited with {self.proc.returncode}{self._last_error()}")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def expect(self, prefix, timeout):
        line = self.read_line(timeout)
        if not line.startswith(prefix):
            raise RuntimeError(f"{self.label}: expected {prefix!r}, got {line[:200]!r}")
        return line[len(prefix) :].strip()

    def send(self, line):
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError(f"{self.label} exited early{self._last_error()}") from None

    def _last_error(self):
        try:
            with open(self.stderr_path, "rb") as f:
                lines = [l for l in f.read().decode(errors="replace").splitlines() if l.strip()]
        except OSError:
            return ""
        return f": {lines[-1].strip()}" if lines else ""

    def stop(self):
        """Closing stdin asks the process to finish; what is still alive after
        a grace period is killed with its whole process group."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


def run_once(contender, args, tmp, round_index):
    """One timed run of one contender: returns a partial Tally."""
    label = f"r{round_index}-{contender.name}-{contender.transport}-{contender.payload}".replace(" ", "_").replace(
        "/", "_"
    )
    server = client = None
    try:
        target = server_pid = ""
        if contender.server:
            address = (contender.address or "").replace("{sock}", os.path.join(tmp, f"{label}.sock"))
            server = Child([a.replace("{address}", address) for a in contender.server], tmp, label + "-server",
                           contender.pythonpath)
            target = server.expect("address ", STARTUP_SECONDS)
            server_pid = str(server.pid)
        command = [a.replace("{target}", target).replace("{server_pid}", server_pid) for a in contender.client]
        client = Child(command, tmp, label + "-client", contender.pythonpath)
        client.expect("ready", STARTUP_SECONDS)
        before = snapshot(server and server.pid, client.pid)
        client.send("go")
        result = json.loads(client.expect("result ", max(600 if contender.episodes else 120, args.steps * 0.05)))
        after = snapshot(server and server.pid, client.pid)
        client.send("done")
        samples = result["samples_ns"]
        if contender.episodes:
            if len(result["returns"]) != contender.episodes:
                raise RuntimeError(f"{len(result['returns'])} episodes instead of {contender.episodes}")
        elif len(samples) != args.steps:
            raise RuntimeError(f"{len(samples)} samples instead of {args.steps}")
        return Tally(
            samples_ns=samples,
            elapsed_ns=int(result.get("elapsed_ns", sum(samples))),
            steps=int(result["steps"]) if contender.episodes else len(samples),
            returns={int(seed): ret for seed, ret in result.get("returns", [])},
            switches=after[0] - before[0],
            server_cpu_ns=after[1] - before[1],
            client_cpu_ns=after[2] - before[2],
        )
    finally:
        for child in (client, server):
            if child is not None:
                child.stop()


# Contenders


def _on_baseline_python(command, args):
    """The command with --baseline-python in place of this interpreter."""
    if command is None or not args.baseline_python or command[0] != sys.executable:
        return command
    return [args.baseline_python] + command[1:]


def contenders(args):
    py = [sys.executable, ROLES]
    common = ["--steps", str(args.steps), "--warmup", str(args.warmup)]
    echo = os.path.abspath(args.echo_bin) if args.echo_bin else None
    out = []
    # korvex spells a Unix socket "unix://PATH", grpcio and gRPC C++ accept "unix:PATH".
    korvex_address = {"unix": "unix://{sock}", "tcp": "127.0.0.1:0"}
    grpc_address = {"unix": "unix:{sock}", "tcp": "127.0.0.1:0"}

    for env in ("cartpole", "image"):
        for transport in ("unix", "tcp"):
            out.append(
                Contender(
                    "korvex PyEnvClient", transport, env, py + ["korvex-client", "--target", "{target}"] + common,
                    py + ["korvex-server", "--env", env, "--address", "{address}"], korvex_address[transport],
                    kind="korvex",
                )
            )
        for transport in ("unix", "tcp"):
            out.append(
                Contender(
                    "dm_env_rpc", transport, env, py + ["dm-client", "--target", "{target}"] + common,
                    py + ["dm-server", "--env", env, "--address", "{address}"], grpc_address[transport], kind="dm",
                )
            )
        out.append(Contender("env.step in-process", "-", env, py + ["in-process-client", "--env", env] + common,
                             kind="in-process"))

    # A served model's predict beside the environment step on the same transport
    # (the model client speaks TCP only).
    out.append(
        Contender(
            "korvex PyModelClient.predict", "tcp", "cartpole", py + ["model-client", "--target", "{target}"] + common,
            py + ["model-server"], None, kind="korvex",
        )
    )
    out.append(
        Contender(
            "grpcio Python echo", "tcp", "64 B", py + ["echo-client", "--target", "{target}", "--payload", "64"] + common,
            py + ["echo-server", "--address", "{address}"], grpc_address["tcp"], kind="echo-py",
        )
    )
    for payload in (64, IMAGE_BYTES):
        for transport in ("unix", "tcp"):
            client = [echo or "grpc_sync_echo", "client", "{target}", "--payload", str(payload), "--server-pid",
                      "{server_pid}", "--wait-go"] + common
            out.append(
                Contender(
                    "gRPC C++ sync echo", transport, "64 B" if payload == 64 else "image", client,
                    [echo or "grpc_sync_echo", "serve", "{address}"], grpc_address[transport], kind="echo-cpp",
                )
            )

    for lanes in (4, 8):
        lane_args = ["--lanes", str(lanes)] + common
        out.append(
            Contender(
                "korvex PyVectorEnvClient", "unix", "cartpole", py + ["korvex-client", "--target", "{target}"] + lane_args,
                py + ["korvex-server", "--env", "cartpole", "--address", "{address}", "--lanes", str(lanes)],
                korvex_address["unix"], lanes=lanes, kind="korvex",
            )
        )
        # The same lanes as one Gymnasium vector environment behind the vector
        # server: one Python call steps every lane.
        out.append(
            Contender(
                "korvex PyVectorEnvServer(Sync)", "unix", "cartpole",
                py + ["korvex-client", "--target", "{target}"] + lane_args,
                py + ["korvex-server", "--env", "cartpole", "--address", "{address}", "--lanes", str(lanes), "--vector",
                      "sync"],
                korvex_address["unix"], lanes=lanes, kind="korvex",
            )
        )
        # Gymnasium's AsyncVectorEnv served as it is, against the same stepped locally.
        out.append(
            Contender(
                "korvex PyVectorEnvServer(Async)", "unix", "cartpole",
                py + ["korvex-client", "--target", "{target}"] + lane_args,
                py + ["korvex-server", "--env", "cartpole", "--address", "{address}", "--lanes", str(lanes), "--vector",
                      "async"],
                korvex_address["unix"], lanes=lanes, kind="korvex",
            )
        )
        out.append(Contender("gym AsyncVectorEnv(shm)", "-", "cartpole", py + ["gym-async-client"] + lane_args,
                             lanes=lanes, kind="gym-async"))
        out.append(Contender("gym SyncVectorEnv", "-", "cartpole", py + ["gym-sync-client"] + lane_args,
                             lanes=lanes, kind="gym-sync"))

    out += eval_contenders(args, py, korvex_address["unix"])

    if echo is None or not os.access(echo, os.X_OK):
        for c in out:
            if c.kind == "echo-cpp":
                c.unavailable = f"no gRPC C++ echo binary at {args.echo_bin!r} (build with -DKORVEX_BUILD_BENCH=ON)"
    if args.baseline:
        # Every korvex row again on the baseline build, right after its own.
        path = os.path.abspath(args.baseline)
        with_baseline = []
        for c in out:
            with_baseline.append(c)
            if c.kind == "korvex":
                with_baseline.append(Contender(c.name + " (base)", c.transport, c.payload,
                                               _on_baseline_python(c.client, args),
                                               _on_baseline_python(c.server, args), c.address,
                                               lanes=c.lanes, kind="korvex-base", pythonpath=path,
                                               episodes=c.episodes))
        out = with_baseline
    if args.only:
        out = [c for c in out if any(s in f"{c.name} {c.transport} {c.payload}" for s in args.only)]
    return out


def eval_contenders(args, py, address):
    """Whole seeded episodes of one deterministic policy: korvex's evaluation,
    a hand loop over PyVectorEnvClient, Gymnasium's vector environments and
    the plain in-process loop; a camera evaluation through an adapter plan."""
    out = []
    ev = ["--episodes", str(args.episodes), "--seed-base", str(args.seed_base)]

    def server(env, lanes):
        return py + ["korvex-server", "--env", env, "--address", "{address}", "--lanes", str(lanes)]

    out.append(Contender("in-process gym loop", "-", "cartpole",
                         py + ["eval-in-process-client", "--lanes", "1"] + ev, lanes=1, kind="in-process-eval",
                         episodes=args.episodes))
    out.append(Contender("korvex run_local_for_episodes", "unix", "cartpole",
                         py + ["eval-korvex-client", "--target", "{target}", "--lanes", "1"] + ev,
                         server("cartpole-plain", 1), address, lanes=1, kind="korvex", episodes=args.episodes))
    for lanes in args.eval_lanes:
        lane_args = ["--lanes", str(lanes)] + ev
        out.append(Contender("korvex run_local_for_episodes", "unix", "cartpole",
                             py + ["eval-korvex-client", "--target", "{target}"] + lane_args,
                             server("cartpole-plain", lanes), address, lanes=lanes, kind="korvex",
                             episodes=args.episodes))
        out.append(Contender("hand loop PyVectorEnvClient", "unix", "cartpole",
                             py + ["eval-hand-client", "--target", "{target}"] + lane_args,
                             server("cartpole-plain", lanes), address, lanes=lanes, kind="korvex",
                             episodes=args.episodes))
        out.append(Contender("gym AsyncVectorEnv(shm) loop", "-", "cartpole",
                             py + ["eval-gym-async-client"] + lane_args, lanes=lanes, kind="gym-async-eval",
                             episodes=args.episodes))
        out.append(Contender("gym SyncVectorEnv loop", "-", "cartpole", py + ["eval-gym-sync-client"] + lane_args,
                             lanes=lanes, kind="gym-sync-eval", episodes=args.episodes))
        out.append(Contender("korvex run_local_for_episodes", "unix", f"84x84 {args.resample}",
                             py + ["eval-korvex-client", "--target", "{target}", "--env", "camera", "--resample",
                                   args.resample] + lane_args,
                             server("camera", lanes), address, lanes=lanes, kind="korvex",
                             episodes=args.episodes))
    return out


# Report


def _key(c):
    return (c.name, c.transport, c.payload, c.lanes)


def percentile(sorted_values, q):
    index = min(len(sorted_values) - 1, max(0, round(q * (len(sorted_values) - 1))))
    return sorted_values[index]


def summarize(t):
    ordered = sorted(t.samples_ns)
    return {
        "median": statistics.median(ordered) / 1e3,
        "p99": percentile(ordered, 0.99) / 1e3,
        "csw": t.switches / t.steps,
        "server_cpu": t.server_cpu_ns / t.steps / 1e3,
        "client_cpu": t.client_cpu_ns / t.steps / 1e3,
        "rate": t.steps * 1e9 / t.elapsed_ns if t.elapsed_ns else 0.0,
    }


def _ratio(value, base):
    return f"{value / base:.2f}" if base else "-"


def print_tables(runs, tallies, args):
    stats = {_key(c): summarize(tallies[_key(c)]) for c in runs
             if tallies[_key(c)].failure is None and not c.episodes}

    def find(kind, transport, payload):
        for c in runs:
            if c.kind == kind and c.transport == transport and c.payload == payload and _key(c) in stats:
                return stats[_key(c)]
        return None

    def floor_of(c):
        return find("echo-cpp", c.transport, "image" if c.payload == "image" else "64 B")

    def dm_of(c):
        env = "image" if c.payload == "image" else "cartpole"
        return find("dm", c.transport, env) or find("dm", "tcp", env)

    header = (f"{'per-step round trip':<33} {'transport':<9} {'payload':<9} {'median µs':>10} {'p99 µs':>9} "
              f"{'csw/step':>9} {'srv CPU µs':>10} {'cli CPU µs':>10} {'× C++ floor':>11} {'× dm_env_rpc':>12}")
    print(header)
    print("-" * len(header))
    for c in runs:
        if c.lanes or c.episodes:
            continue
        t = tallies[_key(c)]
        lead = f"{c.name:<33} {c.transport:<9} {c.payload:<9}"
        if t.failure is not None:
            print(f"{lead} failed: {t.failure}")
            continue
        s = stats[_key(c)]
        floor = floor_of(c)
        dm = dm_of(c)
        server_cpu = f"{s['server_cpu']:.1f}" if c.server else "-"
        print(f"{lead} {s['median']:>10.1f} {s['p99']:>9.1f} {s['csw']:>9.2f} {server_cpu:>10} {s['client_cpu']:>10.1f} "
              f"{_ratio(s['median'], floor['median'] if floor else 0):>11} {_ratio(s['median'], dm['median'] if dm else 0):>12}")

    print()
    header = (f"{'CartPole lane throughput':<37} {'lanes':>5} {'env steps/s':>12} {'median µs':>10} {'p99 µs':>9} "
              f"{'csw/step':>9} {'srv CPU µs':>10} {'cli CPU µs':>10} {'× AsyncVectorEnv':>16}")
    print(header)
    print("-" * len(header))
    for c in runs:
        if not c.lanes or c.episodes:
            continue
        t = tallies[_key(c)]
        lead = f"{c.name:<37} {c.lanes:>5}"
        if t.failure is not None:
            print(f"{lead} failed: {t.failure}")
            continue
        s = stats[_key(c)]
        rate = s["rate"] * c.lanes
        base = next((stats[_key(b)] for b in runs if b.kind == "gym-async" and b.lanes == c.lanes and _key(b) in stats), None)
        print(f"{lead} {rate:>12,.0f} {s['median']:>10.1f} {s['p99']:>9.1f} {s['csw']:>9.2f} {s['server_cpu']:>10.1f} "
              f"{s['client_cpu']:>10.1f} {_ratio(rate, base['rate'] * c.lanes if base else 0):>16}")
    predict = next((stats[_key(c)] for c in runs if c.name == "korvex PyModelClient.predict" and _key(c) in stats), None)
    step = next((stats[_key(c)] for c in runs
                 if c.name == "korvex PyEnvClient" and c.transport == "tcp" and c.payload == "cartpole"
                 and _key(c) in stats), None)
    if predict and step:
        print(f"PyModelClient.predict over PyEnvClient.step (TCP, CartPole), median round trips: "
              f"{predict['median']:.1f} / {step['median']:.1f} µs = {predict['median'] / step['median']:.2f}x")
    print_eval_table(runs, tallies)
    print()
    print(f"{args.rounds} interleaved rounds x {args.steps} timed steps (after {args.warmup} warm-up steps each); "
          "medians and p99 over all pooled samples.")
    print("csw/step: context switches of every thread of client and server, per step (per vector step for lanes). "
          "CPU µs per step: server process tree (for Gymnasium's vector envs: the worker processes) and client process.")
    print("× C++ floor: median over the gRPC C++ sync-API echo of the same transport and payload (the image echo "
          "carries the image both ways). × dm_env_rpc: over dm_env_rpc on the same environment and transport "
          "(TCP when it has no such row; the echoes against the environment of their size).")


def print_eval_table(runs, tallies):
    rows = [c for c in runs if c.episodes]
    if not rows:
        return

    def rate(c):
        t = tallies[_key(c)]
        return t.steps * 1e9 / t.elapsed_ns if t.failure is None and t.elapsed_ns else 0.0

    def first(name, lanes, payload="cartpole", kind=None):
        for c in rows:
            if c.name == name and c.lanes == lanes and c.payload == payload and (kind is None or c.kind == kind) \
                    and rate(c):
                return c
        return None

    reference = next((tallies[_key(c)].returns for c in rows
                      if c.kind == "in-process-eval" and tallies[_key(c)].failure is None), None)
    print()
    header = (f"{'evaluation (whole seeded episodes)':<37} {'payload':<13} {'lanes':>5} {'env steps/s':>12} "
              f"{'µs/step':>8} {'csw/step':>9} {'srv CPU µs':>10} {'cli CPU µs':>10} {'× Async':>8} "
              f"{'× hand':>7} {'returns':>9}")
    print(header)
    print("-" * len(header))
    for c in rows:
        t = tallies[_key(c)]
        lead = f"{c.name:<37} {c.payload:<13} {c.lanes:>5}"
        if t.failure is not None:
            print(f"{lead} failed: {t.failure}")
            continue
        r = rate(c)
        base_kind = "korvex-base" if c.kind == "korvex-base" else None
        gym_async = first("gym AsyncVectorEnv(shm) loop", c.lanes)
        hand = first("hand loop PyVectorEnvClient" + (" (base)" if base_kind else ""), c.lanes)
        if c.payload != "cartpole":
            check = "-"
        elif reference is None:
            check = "no ref"
        else:
            check = "equal" if t.returns == reference and t.returns_stable else "DIFFER"
        print(f"{lead} {r:>12,.0f} {1e6 / r:>8.1f} {t.switches / t.steps:>9.2f} {t.server_cpu_ns / t.steps / 1e3:>10.1f} "
              f"{t.client_cpu_ns / t.steps / 1e3:>10.1f} {_ratio(r, rate(gym_async) if gym_async else 0):>8} "
              f"{_ratio(r, rate(hand) if hand else 0):>7} {check:>9}")
    in_process = first("in-process gym loop", 1)
    for suffix in ("", " (base)"):
        one = first("korvex run_local_for_episodes" + suffix, 1)
        if one and in_process:
            print(f"one lane: korvex evaluation{suffix} costs {1e6 / rate(one) - 1e6 / rate(in_process):.1f} µs per "
                  f"step over the in-process loop ({1e6 / rate(in_process):.1f} µs)")
    for c in rows:
        if c.payload != "cartpole" and c.name.startswith("korvex run_local_for_episodes") and rate(c):
            plain = first(c.name, c.lanes)
            if plain:
                print(f"{c.name}, {c.lanes} lanes: the {c.payload} camera run at {rate(c) / rate(plain):.2f}x the "
                      f"CartPole run's env steps per second")
    print("Evaluation rows: env steps per second over whole episodes (every lane stepped counts, also one waiting "
          "for its wave in the hand loop); × Async: over Gymnasium's AsyncVectorEnv loop with as many lanes; "
          "× hand: over the hand loop over PyVectorEnvClient; returns: every episode's return equal to the "
          "in-process loop's for the same seed, in every round.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--episodes", type=int, default=24, help="episodes per evaluation row")
    parser.add_argument("--seed-base", type=int, default=1000, help="the evaluation rows' first seed")
    parser.add_argument("--eval-lanes", type=int, nargs="+", default=[4, 8], help="lanes of the evaluation rows")
    parser.add_argument("--resample", default="area", help="the camera evaluation's resize filter (area, bilinear)")
    parser.add_argument("--echo-bin", help="the gRPC C++ sync echo (grpc_sync_echo from the bench build)")
    parser.add_argument("--baseline", metavar="PATH",
                        help="also run every korvex row with PATH (a folder holding another korvex build) first on "
                        "the Python path, labelled '(base)': before and after in one run")
    parser.add_argument("--baseline-python", metavar="PYTHON",
                        help="run the baseline rows under this interpreter (another Python version's build: the "
                        "baseline PATH holds its extension)")
    parser.add_argument("--only", action="append", help="run only contenders whose label contains this (repeatable)")
    args = parser.parse_args()
    if args.rounds < 1 or args.steps < 1 or args.warmup < 0:
        parser.error("--rounds and --steps must be at least 1, --warmup at least 0")

    # Termination unwinds like Ctrl-C, so every started process is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    runs = contenders(args)
    load_before = os.getloadavg()[0]
    tallies = {_key(c): Tally() for c in runs}
    tmp = tempfile.mkdtemp(prefix="korvex-bench-")
    try:
        for r in range(args.rounds):
            # Rotating the order keeps any contender from always following the same neighbour.
            order = runs[r % len(runs) :] + runs[: r % len(runs)]
            for c in order:
                t = tallies[_key(c)]
                if t.failure is not None:
                    continue
                if c.unavailable:
                    t.failure = c.unavailable
                    continue
                try:
                    part = run_once(c, args, tmp, r)
                except Exception as e:  # one contender's failure is reported, the run goes on
                    t.failure = str(e) or type(e).__name__
                    print(f"round {r + 1}: {c.name} {c.transport} {c.payload}: failed: {t.failure}", file=sys.stderr,
                          flush=True)
                    continue
                t.add(part, with_returns=bool(c.episodes))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print()
    print_tables(runs, tallies, args)
    print(f"{os.cpu_count()} CPUs; 1-minute load average {load_before:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end.")


if __name__ == "__main__":
    main()
