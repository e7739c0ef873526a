"""The workloads and processes bench/eval_bench.py starts: one server or one
evaluation client each, for one workload (an environment and a policy).

    python bench/eval_workloads.py ROLE --workload NAME [options]

Workloads:
  cartpole   CartPole-v1 and a lean-following rule (no network).
  cheetah    MuJoCo HalfCheetah-v5 (1,000 steps an episode) and a PyTorch MLP
             17-256-256-6 with tanh.
  pong       ALE Pong with AtariPreprocessing, a 4-frame stack and a 300-step
             limit, and a Nature-style CNN (three convolutions, 512 units).
  native     NativeStepEnv (200 steps an episode), whose step is one float64
             matrix product of two --native-size square matrices on one BLAS
             thread (448: about 5 ms on one processor of an idle 8-processor
             machine; NumPy lets the interpreter lock go for it), standing in
             for a simulator or a library that computes outside Python; the
             CartPole rule as its policy.
  wait       The same environment waiting --wait-ms (time.sleep) instead of
             computing: a step that waits on something outside the process (a
             remote simulator, a device), which needs no processor.
  pipe       The same environment asking a simulator subprocess of its own
             (one per environment, started at its first reset) over a pipe,
             which answers each step after --wait-ms: a remote simulator, a
             robot or a game server; the step waits in a read of the pipe,
             with the interpreter lock let go, as such an environment's would.
  tcp        The same environment asking one simulator server that every
             environment shares, over TCP on loopback (a connection each,
             opened at its first reset, in the process that steps it: an
             AsyncVectorEnv's worker connects on its own). The server answers
             each connection's request --wait-ms after it came, on a thread
             per connection, so the waits of many environments overlap. It is
             the "simulator" role, started once per run by the driver, whose
             address the server and client roles take as --simulator.

The policies are deterministic whatever the batch they see: the MLP computes
in float64 and its actions are rounded to 1/1024 (in float32 a row computed
alone and in a batch differ in the last bits, which HalfCheetah's dynamics
grow into another return), and the CNN's action is an argmax, so a lane
stepped alone and one stepped in a batch of eight take the same action and
every system's returns can be checked equal. --torch-threads sets torch's thread count (0:
torch's default).

The "python threads" system (--system threads) uses no korvex: --lanes
threads in this one interpreter, each stepping an environment of its own and
calling the policy itself on its one observation (a batch of one row),
taking the next seed from the shared list when its episode ends.

A server role listens, prints "address <target>" and serves until its standard
input closes; so does the simulator role, on loopback ("address HOST:PORT").
A client role warms up, prints "ready", waits for a line, runs its seeded
episodes, prints "result <json>" and waits for one more line, so the driver
reads /proc around exactly the timed episodes.

Every system runs the same episodes: seed s on some lane, one episode each.
The Gymnasium loop and the hand loop run them in waves of one seed per lane
(reset with the wave's seeds, step every lane until each has ended once, the
policy called once per step on the batch); korvex's run_local_for_episodes
gets the whole list and starts the next seed on a lane as soon as it ends,
and so does each of the plain threads.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

import gymnasium as gym
import numpy as np

PONG_STEPS = 300


# Environments


def make_cartpole():
    env = gym.make("CartPole-v1")
    # Metadata of its own: a Gymnasium vector environment made earlier in the
    # process writes its autoreset mode into the dict CartPole's class shares.
    env.metadata = {k: v for k, v in env.metadata.items() if k != "autoreset_mode"}
    return env


def make_cheetah():
    env = gym.make("HalfCheetah-v5")
    env.metadata = dict(env.metadata)
    return env


def make_pong():
    import ale_py

    gym.register_envs(ale_py)
    env = gym.make("ALE/Pong-v5", frameskip=1)
    env = gym.wrappers.AtariPreprocessing(env)
    env = gym.wrappers.FrameStackObservation(env, 4)
    env = gym.wrappers.TimeLimit(env, PONG_STEPS)
    env.metadata = dict(env.metadata)
    return env


# Set from the command line before any environment is made.
NATIVE_SIZE = 448
WAIT_SECONDS = 0.005
NATIVE_STEPS = 200


# The pipe workload's simulator: answers every line on its standard input
# with one line, --wait-ms after it came (time.sleep in its own process), and
# ends when its input closes.
SIMULATOR = (
    "import sys, time\n"
    "wait = float(sys.argv[1])\n"
    "out = sys.stdout.buffer\n"
    "for line in sys.stdin.buffer:\n"
    "    time.sleep(wait)\n"
    "    out.write(b'ok\\n')\n"
    "    out.flush()\n"
)


class Simulator:
    """A simulator subprocess and the pipe to it."""

    def __init__(self, wait_seconds):
        import subprocess

        self.proc = subprocess.Popen([sys.executable, "-c", SIMULATOR, repr(wait_seconds)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=0)
        self.to = self.proc.stdin.fileno()
        self.back = self.proc.stdout.fileno()

    def ask(self):
        os.write(self.to, b"step\n")
        reply = b""
        while not reply.endswith(b"\n"):
            part = os.read(self.back, 64)  # lets the interpreter lock go while it waits
            if not part:
                raise RuntimeError("the simulator ended")
            reply += part

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait()


# Where the tcp workload's environments find their simulator: in the
# environment, so that worker processes see it however they were started.
SIMULATOR_ADDRESS = "EVAL_BENCH_SIMULATOR"


class TcpSimulator:
    """A connection to the shared simulator server."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        # One short request and one short answer a step: never held back to
        # be merged with a later one.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def ask(self):
        self.sock.sendall(b"step\n")
        reply = b""
        while not reply.endswith(b"\n"):
            part = self.sock.recv(64)  # lets the interpreter lock go while it waits
            if not part:
                raise RuntimeError("the simulator closed the connection")
            reply += part

    def close(self):
        self.sock.close()


def simulate(wait_seconds):
    """The tcp workload's simulator server: a thread per connection answers
    each request line wait_seconds after it came (time.sleep), so the waits
    of every connection overlap, as a remote simulator's would."""

    def answer(conn):
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            while True:
                part = conn.recv(4096)
                if not part:
                    return
                pending += part
                while b"\n" in pending:
                    _, pending = pending.split(b"\n", 1)
                    time.sleep(wait_seconds)
                    conn.sendall(b"ok\n")

    def accept(listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:  # the listener closed: the run is over
                return
            threading.Thread(target=answer, args=(conn,), daemon=True).start()

    listener = socket.create_server(("127.0.0.1", 0), backlog=128)
    threading.Thread(target=accept, args=(listener,), daemon=True).start()
    host, port = listener.getsockname()[:2]
    print(f"address {host}:{port}", flush=True)
    wait_for_stdin_close()
    listener.close()


class NativeStepEnv(gym.Env):
    """A step that is one long native call: the product of two fixed matrices,
    whose first entries move the state, so that every step depends on it and
    the returns still follow from the seed alone."""

    metadata = {"render_modes": []}

    def __init__(self, wait=False, remote=None):
        self.wait = wait
        self.remote = remote  # "pipe" or "tcp": the simulator each step asks
        self.simulator = None
        self.observation_space = gym.spaces.Box(-np.inf, np.inf, (4,), np.float64)
        self.action_space = gym.spaces.Discrete(2)
        rng = np.random.default_rng(0)
        self.a = rng.uniform(-1.0, 1.0, (NATIVE_SIZE, NATIVE_SIZE)) / NATIVE_SIZE
        self.b = rng.uniform(-1.0, 1.0, (NATIVE_SIZE, NATIVE_SIZE))
        self.state = np.zeros(4)
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        if self.remote is not None and self.simulator is None:
            # Started here, in the process that steps the environment (an
            # AsyncVectorEnv's worker), so no other process holds its pipe or
            # shares its connection.
            if self.remote == "pipe":
                self.simulator = Simulator(WAIT_SECONDS)
            else:
                self.simulator = TcpSimulator(os.environ[SIMULATOR_ADDRESS])
        self.state = self.np_random.uniform(-1.0, 1.0, 4)
        self.t = 0
        return self.state.copy(), {}

    def step(self, action):
        if self.remote is not None:
            self.simulator.ask()
            product = self.b
        elif self.wait:
            time.sleep(WAIT_SECONDS)
            product = self.b
        else:
            product = self.a @ self.b
        reward = float(int(action) == int(self.state[2] + 0.5 * self.state[3] > 0))
        self.state = np.roll(self.state, 1) * 0.9 + 0.1 * np.tanh(product[0, :4] + self.np_random.normal(0.0, 1.0, 4))
        self.t += 1
        return self.state.copy(), reward, False, self.t >= NATIVE_STEPS, {}

    def close(self):
        if self.simulator is not None:
            self.simulator.close()
            self.simulator = None


def make_native():
    env = NativeStepEnv()
    env.metadata = dict(env.metadata)
    return env


def make_wait():
    env = NativeStepEnv(wait=True)
    env.metadata = dict(env.metadata)
    return env


def make_pipe():
    env = NativeStepEnv(remote="pipe")
    env.metadata = dict(env.metadata)
    return env


def make_tcp():
    env = NativeStepEnv(remote="tcp")
    env.metadata = dict(env.metadata)
    return env


MAKERS = {"cartpole": make_cartpole, "cheetah": make_cheetah, "pong": make_pong, "native": make_native,
          "wait": make_wait, "pipe": make_pipe, "tcp": make_tcp}


# Policies: each takes a batch (lanes first) and returns a batch of actions.


class CartPolePolicy:
    def __call__(self, obs):
        a = np.asarray(obs, dtype=np.float64)
        return (a[:, 2] + 0.5 * a[:, 3] > 0).astype(np.int64)


class CheetahPolicy:
    def __init__(self):
        import torch

        torch.manual_seed(0)
        self.torch = torch
        self.net = torch.nn.Sequential(
            torch.nn.Linear(17, 256), torch.nn.Tanh(),
            torch.nn.Linear(256, 256), torch.nn.Tanh(),
            torch.nn.Linear(256, 6), torch.nn.Tanh(),
        ).double().eval()

    def __call__(self, obs):
        with self.torch.no_grad():
            x = self.torch.from_numpy(np.array(obs, dtype=np.float64))
            out = self.net(x).numpy()
        # In the action space's own dtype: a float64 action reaches a local
        # environment as it is, but a served one in the space's float32, and
        # HalfCheetah's control cost would then differ in its last bits.
        return (np.round(out * 1024.0) / 1024.0).astype(np.float32)


class PongPolicy:
    def __init__(self):
        import torch

        torch.manual_seed(0)
        self.torch = torch
        nn = torch.nn
        self.net = nn.Sequential(
            nn.Conv2d(4, 32, 8, stride=4), nn.ReLU(),
            nn.Conv2d(32, 64, 4, stride=2), nn.ReLU(),
            nn.Conv2d(64, 64, 3, stride=1), nn.ReLU(),
            nn.Flatten(), nn.Linear(3136, 512), nn.ReLU(), nn.Linear(512, 6),
        ).eval()

    def __call__(self, obs):
        with self.torch.no_grad():
            x = self.torch.from_numpy(np.array(obs, dtype=np.uint8)).float() / 255.0
            return self.net(x).argmax(dim=1).numpy().astype(np.int64)


POLICIES = {"cartpole": CartPolePolicy, "cheetah": CheetahPolicy, "pong": PongPolicy, "native": CartPolePolicy,
            "wait": CartPolePolicy, "pipe": CartPolePolicy, "tcp": CartPolePolicy}


def make_policy(args):
    if args.workload in ("cheetah", "pong"):
        import torch

        if args.torch_threads > 0:
            torch.set_num_threads(args.torch_threads)
    return POLICIES[args.workload]()


def lane_policy(batch_policy):
    """The policy as korvex's predict_fn: one lane's observation, or every lane
    of a request stacked (a served vector environment)."""

    def predict(obs, context=None):
        a = np.asarray(obs)
        single = a.ndim == len(OBS_SHAPE)
        out = batch_policy(a[None] if single else a)
        return out[0] if single else out

    return predict


OBS_SHAPE = ()
# The timed run's env step latency: one step call of the loop, or korvex's own
# env.step round trip from the run's report.
STEP_LATENCY = {}


def seeds_of(args, warmup=False):
    base = args.seed_base + (100000 if warmup else 0)
    count = args.lanes if warmup else args.episodes
    return list(range(base, base + count))


# Servers


def wait_for_stdin_close():
    for _ in sys.stdin:
        pass


def serve(args):
    from korvex import PyEnvServer, PyVectorEnvServer

    make = MAKERS[args.workload]
    if args.system in ("served-async", "hand-async"):
        env = gym.vector.AsyncVectorEnv([make] * args.lanes, shared_memory=True)
        server = PyVectorEnvServer(env, address=args.address)
    elif args.system in ("served-sync", "hand-sync"):
        server = PyVectorEnvServer(gym.vector.SyncVectorEnv([make] * args.lanes), address=args.address)
    else:
        server = PyEnvServer([make() for _ in range(args.lanes)], address=args.address)
    server.start()
    try:
        print(f"address {server.address()}", flush=True)
        wait_for_stdin_close()
    finally:
        server.shutdown()


# Evaluation clients: each returns (env steps, {seed: return}).


def batch_policy(policy):
    """The policy as korvex's predict_batch_fn: the observations of every lane
    waiting at once, stacked into one batch, one call."""

    def predict_batch(inputs, contexts):
        stacked = np.concatenate([np.asarray(i).reshape((-1,) + OBS_SHAPE) for i in inputs])
        out = policy(stacked)
        rows = [len(np.asarray(i).reshape((-1,) + OBS_SHAPE)) for i in inputs]
        parts, at = [], 0
        for n in rows:
            part = out[at:at + n]
            parts.append(part[0] if np.asarray(inputs[len(parts)]).ndim == len(OBS_SHAPE) else part)
            at += n
        return parts

    return predict_batch


class KorvexRun:
    """PyModel.run_local_for_episodes with the policy as predict_fn and as
    predict_batch_fn, so the lanes waiting together share one call."""

    def __init__(self, args):
        from korvex import PyModel

        policy = make_policy(args)
        self.model = PyModel(lane_policy(policy), predict_batch_fn=batch_policy(policy))
        self.target = args.target

    def __call__(self, args, seeds):
        # A whole vector environment restarts its own lanes (next-step
        # autoreset), so its episodes cannot be given seeds: their returns are
        # not compared.
        report = self.model.run_local_for_episodes(self.target, len(seeds),
                                                   seeds=None if args.system in UNSEEDED else seeds)
        episodes = report["episodes"]
        for stat in report["telemetry"]:
            if stat["op"] == "env.step" and stat["metric"] == "rpc.total":
                STEP_LATENCY.update(p50_ms=stat["p50"], p99_ms=stat["p99"])
        if args.system in UNSEEDED:
            return sum(e["steps"] for e in episodes), {i: e["reward"] for i, e in enumerate(episodes)}
        return sum(e["steps"] for e in episodes), {e["seed"]: e["reward"] for e in episodes}

    def close(self):
        pass


def run_waves(args, seeds, reset, step, policy):
    """Waves of one seed per lane: reset with the wave's seeds, then step
    every lane with one batched policy call per step until each lane has
    ended its episode once. A lane that ended goes on stepping (its
    environment restarts it, or it is stepped past its end) until the wave's
    last, and those steps count as env steps."""
    returns = {}
    steps = 0
    lanes = args.lanes
    took = []
    for start in range(0, len(seeds), lanes):
        wave = seeds[start:start + lanes]
        obs = reset(wave + [wave[-1]] * (lanes - len(wave)))
        totals = np.zeros(lanes)
        open_lanes = np.zeros(lanes, dtype=bool)
        open_lanes[: len(wave)] = True
        while open_lanes.any():
            actions = policy(obs)
            started = time.perf_counter_ns()
            obs, reward, terminated, truncated = step(actions)
            took.append(time.perf_counter_ns() - started)
            steps += lanes
            totals += np.where(open_lanes, reward, 0.0)
            ended = open_lanes & (terminated | truncated)
            for lane in np.flatnonzero(ended):
                returns[wave[lane]] = float(totals[lane])
            open_lanes &= ~ended
    if took:
        ms = np.array(took) / 1e6
        STEP_LATENCY.update(p50_ms=float(np.percentile(ms, 50)), p99_ms=float(np.percentile(ms, 99)))
    return steps, returns


class GymAsyncLoop:
    """The loop a user writes: AsyncVectorEnv with shared memory and its
    default (next-step) autoreset, one policy call on the batch per step."""

    def __init__(self, args):
        self.env = gym.vector.AsyncVectorEnv([MAKERS[args.workload]] * args.lanes, shared_memory=True)
        self.policy = make_policy(args)

    def __call__(self, args, seeds):
        def reset(wave):
            obs, _ = self.env.reset(seed=wave)
            return obs

        def step(actions):
            obs, reward, terminated, truncated, _ = self.env.step(actions)
            return obs, np.asarray(reward, dtype=np.float64), np.asarray(terminated), np.asarray(truncated)

        return run_waves(args, seeds, reset, step, self.policy)

    def close(self):
        self.env.close()


class HandLoop:
    """The same loop over korvex's PyVectorEnvClient against served lanes."""

    def __init__(self, args):
        from korvex import PyVectorEnvClient

        self.client = PyVectorEnvClient(args.target, connect_timeout_seconds=10, request_timeout_seconds=60)
        self.policy = make_policy(args)

    def __call__(self, args, seeds):
        def reset(wave):
            obs, _ = self.client.reset(seeds=wave)
            return np.asarray(obs)

        def step(actions):
            obs, reward, terminated, truncated, _ = self.client.step(actions)
            return (np.asarray(obs), np.asarray(reward, dtype=np.float64), np.asarray(terminated, dtype=bool),
                    np.asarray(truncated, dtype=bool))

        return run_waves(args, seeds, reset, step, self.policy)

    def close(self):
        self.client.close()


class PythonThreads:
    """No korvex: one thread per lane in this interpreter, each stepping an
    environment of its own and calling the policy itself on its one row;
    a thread whose episode ended takes the next seed from the shared list.
    The threads live until close, so the driver's reading of /proc around a
    run still finds the processor time they spent in it."""

    def __init__(self, args):
        import queue

        self.envs = [MAKERS[args.workload]() for _ in range(args.lanes)]
        self.policy = make_policy(args)
        self.jobs = [queue.Queue() for _ in self.envs]
        self.finished = queue.Queue()
        self.threads = [threading.Thread(target=self._serve, args=(lane,), daemon=True)
                        for lane in range(len(self.envs))]
        for t in self.threads:
            t.start()

    def _serve(self, lane):
        while True:
            job = self.jobs[lane].get()
            if job is None:
                return
            try:
                job(lane)
                self.finished.put(None)
            except BaseException as e:  # noqa: B036 -- the caller raises it
                self.finished.put(e)

    def __call__(self, args, seeds):
        pending = iter(seeds)
        lock = threading.Lock()
        returns = {}
        steps = [0] * len(self.envs)
        took = [[] for _ in self.envs]
        policy = self.policy

        def episodes(lane):
            env = self.envs[lane]
            while True:
                with lock:
                    seed = next(pending, None)
                if seed is None:
                    return
                obs, _ = env.reset(seed=seed)
                total = 0.0
                done = False
                while not done:
                    action = policy(np.asarray(obs)[None])[0]
                    started = time.perf_counter_ns()
                    obs, reward, terminated, truncated, _ = env.step(action)
                    took[lane].append(time.perf_counter_ns() - started)
                    steps[lane] += 1
                    total += float(reward)
                    done = terminated or truncated
                returns[seed] = total

        for jobs in self.jobs:
            jobs.put(episodes)
        failures = [e for e in (self.finished.get() for _ in self.jobs) if e is not None]
        if failures:
            raise failures[0]
        ms = np.concatenate([np.array(t, dtype=np.float64) for t in took]) / 1e6
        if len(ms):
            STEP_LATENCY.update(p50_ms=float(np.percentile(ms, 50)), p99_ms=float(np.percentile(ms, 99)))
        return sum(steps), returns

    def close(self):
        for jobs in self.jobs:
            jobs.put(None)
        for t in self.threads:
            t.join()
        for env in self.envs:
            env.close()


# A served vector environment restarts its own lanes: its episodes take no seeds.
UNSEEDED = ("served-async", "served-sync")
CLIENTS = {"korvex-lanes": KorvexRun, "served-async": KorvexRun, "served-sync": KorvexRun, "hand": HandLoop,
           "hand-async": HandLoop, "hand-sync": HandLoop,
           "gym-async": GymAsyncLoop, "threads": PythonThreads}


def run_client(args):
    global OBS_SHAPE
    OBS_SHAPE = {"cartpole": (4,), "cheetah": (17,), "pong": (4, 84, 84), "native": (4,), "wait": (4,),
                "pipe": (4,), "tcp": (4,)}[args.workload]
    run = CLIENTS[args.system](args)
    try:
        run(args, seeds_of(args, warmup=True))
        STEP_LATENCY.clear()
        print("ready", flush=True)
        if not sys.stdin.readline():
            return
        started = time.perf_counter_ns()
        steps, returns = run(args, seeds_of(args))
        elapsed = time.perf_counter_ns() - started
        print("result " + json.dumps({"samples_ns": [], "elapsed_ns": elapsed, "steps": steps,
                                      "returns": sorted(returns.items()), **STEP_LATENCY}), flush=True)
        sys.stdin.readline()
    finally:
        run.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", choices=["server", "client", "simulator"])
    parser.add_argument("--workload", choices=sorted(MAKERS))
    parser.add_argument("--system", choices=sorted(CLIENTS))
    parser.add_argument("--lanes", type=int, default=4)
    parser.add_argument("--episodes", type=int, default=8)
    parser.add_argument("--seed-base", type=int, default=1000)
    parser.add_argument("--torch-threads", type=int, default=1, help="torch's threads (0: its default)")
    parser.add_argument("--native-size", type=int, default=NATIVE_SIZE, help="the native workload's matrix side")
    parser.add_argument("--wait-ms", type=float, default=WAIT_SECONDS * 1000,
                        help="the wait and pipe workloads' wait, and the simulator role's")
    parser.add_argument("--simulator", metavar="HOST:PORT", help="the tcp workload's simulator server")
    parser.add_argument("--address", help="where a server listens")
    parser.add_argument("--target", help="where a client connects")
    args = parser.parse_args()
    globals().update(NATIVE_SIZE=args.native_size, WAIT_SECONDS=args.wait_ms / 1000)
    if args.role == "simulator":
        simulate(WAIT_SECONDS)
        return
    if args.workload is None or args.system is None:
        parser.error(f"the {args.role} role needs --workload and --system")
    if args.workload == "tcp":
        if not args.simulator:
            parser.error("the tcp workload needs --simulator")
        os.environ[SIMULATOR_ADDRESS] = args.simulator
    if args.role == "server":
        serve(args)
    else:
        run_client(args)


if __name__ == "__main__":
    main()
