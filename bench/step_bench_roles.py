"""The processes bench/step_bench.py starts: one server or one client each.

    python bench/step_bench_roles.py ROLE [options]

A server role listens, prints "address <target>" and serves until its standard
input closes. A client role connects, warms up, prints "ready", waits for a
line on standard input, times its steps, prints "result <json>" and waits for
one more line before it disconnects, so the driver can read /proc around
exactly the timed steps.
"""

import argparse
import json
import os
import queue
import signal
import socket
import sys
import threading
import time

import gymnasium as gym
import numpy as np

ECHO_SERVICE = "korvex.bench.v1.Echo"
ECHO_METHOD = "Bidi"
UNLIMITED = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]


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


class CameraEnv(gym.Env):
    """An Atari-sized camera frame and seven joint positions, whose episode
    length follows from its seed, so an evaluation's returns are known."""

    metadata = {"render_modes": []}

    def __init__(self):
        self.observation_space = gym.spaces.Dict({
            "pixels": gym.spaces.Box(0, 255, shape=(210, 160, 3), dtype=np.uint8),
            "joints": gym.spaces.Box(-1.0, 1.0, shape=(7,), dtype=np.float32),
        })
        self.action_space = gym.spaces.Box(-1.0, 1.0, shape=(7,), dtype=np.float32)
        rng = np.random.default_rng(0)
        self._frames = rng.integers(0, 256, size=(8, 210, 160, 3), dtype=np.uint8)
        self._joints = rng.uniform(-1, 1, size=(8, 7)).astype(np.float32)
        self._t = 0
        self._length = 1

    def _obs(self):
        i = self._t % len(self._frames)
        return {"pixels": self._frames[i], "joints": self._joints[i]}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self._t = 0
        self._length = 150 + (seed or 0) % 7 * 25
        return self._obs(), {}

    def step(self, action):
        self._t += 1
        return self._obs(), 1.0, self._t >= self._length, False, {}


def cartpole_lane():
    """CartPole-v1 with metadata of its own: a Gymnasium vector environment
    made earlier in the process writes its autoreset mode into the dict that
    CartPole's class shares."""
    env = gym.make("CartPole-v1")
    env.metadata = {k: v for k, v in env.metadata.items() if k != "autoreset_mode"}
    return env


ENVS = {
    "cartpole": lambda: gym.wrappers.Autoreset(gym.make("CartPole-v1")),
    "cartpole-plain": cartpole_lane,
    "image": ImageEnv,
    "camera": CameraEnv,
}

# The camera evaluation's adapter plan: the frame resized to 84x84 and the
# joints passed through, the seven-joint action mapped back.
CAMERA_TAGS = ('{"observation":{"pixels":{"type":"image","role":"image/primary"},'
               '"joints":{"type":"state","role":"proprio/joint_pos"}},'
               '"action":{"components":[{"role":"action/joint_pos","dim":7}]}}')


def camera_model_spec(resample):
    return ('{"input":{"image":{"type":"image","role":"image/primary","height":84,"width":84,"dtype":"uint8",'
            '"resample":"%s","fit":"stretch"},"state":{"type":"state","components":["proprio/joint_pos"]}},'
            '"output":{"components":[{"role":"action/joint_pos","dim":7}]}}' % resample)


def lean_policy(obs, context=None):
    """Push the cart toward the pole's lean: deterministic, one lane or many."""
    a = np.asarray(obs, dtype=np.float64)
    if a.ndim == 1:
        return int(a[2] + 0.5 * a[3] > 0)
    return [int(x) for x in (a[:, 2] + 0.5 * a[:, 3] > 0)]


def batched_lean_policy(obs):
    a = np.asarray(obs, dtype=np.float64)
    return (a[:, 2] + 0.5 * a[:, 3] > 0).astype(np.int64)


def still_policy(model_input, context=None):
    """The camera policy: hold every joint."""
    return [0.0] * 7


def wait_for_stdin_close():
    for _ in sys.stdin:
        pass


def announce(address):
    print(f"address {address}", flush=True)


# Servers


def serve_korvex(args):
    from korvex import PyEnvServer, PyVectorEnvServer

    if args.vector:
        # Gymnasium's vector environments restart finished lanes themselves.
        name = {"cartpole": "CartPole-v1"}[args.env]
        if args.vector == "async":
            env = gym.vector.AsyncVectorEnv([lambda: gym.make(name)] * args.lanes, shared_memory=True)
        else:
            env = gym.vector.SyncVectorEnv([lambda: gym.make(name)] * args.lanes)
        server = PyVectorEnvServer(env, address=args.address)
    else:
        make = ENVS[args.env]
        env = [make() for _ in range(args.lanes)] if args.lanes else make()
        server = PyEnvServer(env, address=args.address)
    server.start()
    try:
        announce(server.address())
        wait_for_stdin_close()
    finally:
        server.shutdown()


def _grpc_server(add_handlers, address):
    from concurrent import futures

    import grpc

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=UNLIMITED)
    add_handlers(server)
    port = server.add_insecure_port(address)
    if port == 0:
        raise SystemExit(f"cannot listen on {address}")
    server.start()
    if address.startswith("unix:"):
        return server, address
    return server, f"{address.rsplit(':', 1)[0]}:{port}"


def free_tcp_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def serve_model(args):
    """PyModel.serve in the foreground; standing input's end is its Ctrl-C."""
    from korvex import PyModel

    address = free_tcp_address()

    def interrupt_at_stdin_close():
        wait_for_stdin_close()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_at_stdin_close, daemon=True).start()
    announce("tcp://" + address)
    try:
        PyModel(lean_policy).serve(address)
    except KeyboardInterrupt:
        pass


def serve_grpc(add_handlers, address):
    server, target = _grpc_server(add_handlers, address)
    try:
        announce(target)
        wait_for_stdin_close()
    finally:
        server.stop(grace=None)


def serve_dm(args):
    from dm_env_rpc.v1 import dm_env_rpc_pb2_grpc

    from dm_env_rpc_gym import GymEnvironmentServicer

    servicer = GymEnvironmentServicer(ENVS[args.env])
    serve_grpc(lambda s: dm_env_rpc_pb2_grpc.add_EnvironmentServicer_to_server(servicer, s), args.address)


def serve_echo(args):
    import grpc

    def bidi(request_iterator, context):
        yield from request_iterator

    handler = grpc.method_handlers_generic_handler(
        ECHO_SERVICE, {ECHO_METHOD: grpc.stream_stream_rpc_method_handler(bidi)}
    )
    serve_grpc(lambda s: s.add_generic_rpc_handlers((handler,)), args.address)


# Clients: each returns (step, close) where step(i) performs timed step i.


def client_korvex(args):
    from korvex import PyEnvClient, PyVectorEnvClient

    if args.lanes:
        client = PyVectorEnvClient(args.target, connect_timeout_seconds=10, request_timeout_seconds=30)
        client.reset(seeds=list(range(args.lanes)))
        actions = random_actions(args)
        return (lambda i: client.step(actions[i % len(actions)])), client.close
    client = PyEnvClient(args.target, connect_timeout_seconds=10, request_timeout_seconds=30)
    client.reset(seeds=[0])
    return (lambda i: client.step(1)), client.close


def client_dm(args):
    import grpc
    from dm_env_rpc.v1 import connection, dm_env_adaptor

    channel = grpc.insecure_channel(args.target, options=UNLIMITED)
    grpc.channel_ready_future(channel).result(timeout=10)
    conn = connection.Connection(channel)
    env, _ = dm_env_adaptor.create_and_join_world(conn, create_world_settings={}, join_world_settings={})
    env.reset()

    def close():
        env.close()
        conn.close()
        channel.close()

    return (lambda i: env.step({"action": 1})), close


def client_echo(args):
    import grpc

    channel = grpc.insecure_channel(args.target, options=UNLIMITED)
    grpc.channel_ready_future(channel).result(timeout=10)
    requests = queue.Queue()
    replies = channel.stream_stream(f"/{ECHO_SERVICE}/{ECHO_METHOD}")(iter(requests.get, None))
    payload = bytes(args.payload)

    def step(i):
        requests.put(payload)
        if len(next(replies)) != len(payload):
            raise RuntimeError("echo returned a different size")

    def close():
        requests.put(None)
        for _ in replies:
            pass
        channel.close()

    return step, close


def cartpole_contract():
    from korvex import PyEnvServer

    server = PyEnvServer([cartpole_lane()])
    contract = server.env_contract
    server.shutdown()
    return contract


def client_model(args):
    from korvex import PyModelClient

    contract = cartpole_contract()
    deadline = time.monotonic() + 60
    while True:
        try:
            client = PyModelClient(args.target, contract, connect_timeout_seconds=2)
            break
        except ConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    client.reset(seed=0)
    env = cartpole_lane()
    observations = [env.reset(seed=i)[0] for i in range(16)]
    return (lambda i: client.predict(observations[i % len(observations)])), client.close


def client_in_process(args):
    env = ENVS[args.env]()
    env.reset(seed=0)
    return (lambda i: env.step(1)), env.close


def client_gym_vector(args):
    cartpole = lambda: gym.make("CartPole-v1")  # noqa: E731 - the vector envs restart lanes themselves
    if args.role == "gym-async-client":
        env = gym.vector.AsyncVectorEnv([cartpole] * args.lanes, shared_memory=True)
    else:
        env = gym.vector.SyncVectorEnv([cartpole] * args.lanes)
    env.reset(seed=0)
    actions = random_actions(args)
    return (lambda i: env.step(actions[i % len(actions)])), env.close


def random_actions(args):
    return np.random.default_rng(0).integers(0, 2, size=(args.steps, args.lanes), dtype=np.int64)


# Evaluation clients: each runs whole seeded episodes with one deterministic
# policy and returns (env steps, {seed: return}). Lanes step in lockstep; a
# finished lane starts the next seed at once, where the system can reset one
# lane alone.


def eval_seeds(args, warmup=False):
    base = args.seed_base + (100000 if warmup else 0)
    count = max(args.lanes, 2) if warmup else args.episodes
    return list(range(base, base + count))


def eval_korvex(args, seeds):
    from korvex import PyModel, adapters_resolve

    if args.env == "camera":
        spec = camera_model_spec(args.resample)

        def configure(contract):
            return {"plan": adapters_resolve(CAMERA_TAGS, contract.observation_space.to_gym_space(),
                                             contract.action_space.to_gym_space(), spec)}

        model = PyModel(still_policy, configure_fn=configure)
    else:
        model = PyModel(lean_policy)
    report = model.run_local_for_episodes(args.target, len(seeds), seeds=seeds)
    episodes = report["episodes"]
    return sum(e["steps"] for e in episodes), {e["seed"]: e["reward"] for e in episodes}


def eval_hand(args, seeds):
    """The hand loop over PyVectorEnvClient. Its reset starts every lane at
    once, so lanes run in waves of one seed each; a lane that ended waits,
    still stepped, for the wave's last (those steps count as env steps)."""
    from korvex import PyVectorEnvClient

    client = eval_hand.client
    returns = {}
    steps = 0
    for start in range(0, len(seeds), args.lanes):
        wave = seeds[start:start + args.lanes]
        wave_seeds = wave + [wave[-1]] * (args.lanes - len(wave))
        obs, _ = client.reset(seeds=wave_seeds)
        totals = [0.0] * args.lanes
        open_lanes = set(range(len(wave)))
        while open_lanes:
            obs, reward, terminated, truncated, _ = client.step(batched_lean_policy(obs))
            reward, terminated, truncated = np.asarray(reward), np.asarray(terminated), np.asarray(truncated)
            steps += args.lanes
            for lane in list(open_lanes):
                totals[lane] += float(reward[lane])
                if terminated[lane] or truncated[lane]:
                    returns[wave[lane]] = totals[lane]
                    open_lanes.discard(lane)
    return steps, returns


def eval_gym(args, seeds):
    """Gymnasium's vector environment with autoreset off: a finished lane is
    reset alone with the next seed."""
    env = eval_gym.env
    pending = list(seeds)
    first = pending[:args.lanes]
    del pending[:args.lanes]
    lane_seed = first + [None] * (args.lanes - len(first))
    obs, _ = env.reset(seed=[s if s is not None else 0 for s in lane_seed])
    totals = np.zeros(args.lanes)
    returns = {}
    steps = 0
    while any(s is not None for s in lane_seed):
        obs, reward, terminated, truncated, _ = env.step(batched_lean_policy(obs))
        steps += args.lanes
        totals += reward
        done = terminated | truncated
        if not done.any():
            continue
        mask = np.zeros(args.lanes, dtype=np.bool_)
        next_seeds = [None] * args.lanes
        for lane in np.flatnonzero(done):
            if lane_seed[lane] is None:
                continue
            returns[lane_seed[lane]] = float(totals[lane])
            totals[lane] = 0.0
            lane_seed[lane] = pending.pop(0) if pending else None
            mask[lane] = True
            next_seeds[lane] = lane_seed[lane] if lane_seed[lane] is not None else 0
        if mask.any():
            reset_obs, _ = env.reset(seed=next_seeds, options={"reset_mask": mask})
            obs = reset_obs
    return steps, returns


def eval_in_process(args, seeds):
    env = eval_in_process.env
    returns = {}
    steps = 0
    for seed in seeds:
        obs, _ = env.reset(seed=seed)
        total = 0.0
        while True:
            obs, reward, terminated, truncated, _ = env.step(lean_policy(obs))
            steps += 1
            total += float(reward)
            if terminated or truncated:
                break
        returns[seed] = total
    return steps, returns


def open_eval(args):
    if args.role == "eval-hand-client":
        from korvex import PyVectorEnvClient

        eval_hand.client = PyVectorEnvClient(args.target, connect_timeout_seconds=10, request_timeout_seconds=30)
        return eval_hand, eval_hand.client.close
    if args.role in ("eval-gym-async-client", "eval-gym-sync-client"):
        make = [cartpole_lane] * args.lanes
        disabled = gym.vector.AutoresetMode.DISABLED
        if args.role == "eval-gym-async-client":
            eval_gym.env = gym.vector.AsyncVectorEnv(make, shared_memory=True, autoreset_mode=disabled)
        else:
            eval_gym.env = gym.vector.SyncVectorEnv(make, autoreset_mode=disabled)
        return eval_gym, eval_gym.env.close
    if args.role == "eval-in-process-client":
        eval_in_process.env = cartpole_lane()
        return eval_in_process, eval_in_process.env.close
    return eval_korvex, (lambda: None)


def run_eval_client(args):
    run, close = open_eval(args)
    try:
        run(args, eval_seeds(args, warmup=True))
        print("ready", flush=True)
        if not sys.stdin.readline():
            return
        clock = time.perf_counter_ns
        started = clock()
        steps, returns = run(args, eval_seeds(args))
        elapsed = clock() - started
        print("result " + json.dumps({"samples_ns": [], "elapsed_ns": elapsed, "steps": steps,
                                      "returns": sorted(returns.items())}), flush=True)
        sys.stdin.readline()
    finally:
        close()


EVAL_CLIENTS = ("eval-korvex-client", "eval-hand-client", "eval-gym-async-client", "eval-gym-sync-client",
                "eval-in-process-client")

CLIENTS = {
    "model-client": client_model,
    "korvex-client": client_korvex,
    "dm-client": client_dm,
    "echo-client": client_echo,
    "in-process-client": client_in_process,
    "gym-async-client": client_gym_vector,
    "gym-sync-client": client_gym_vector,
}
SERVERS = {"korvex-server": serve_korvex, "dm-server": serve_dm, "echo-server": serve_echo,
           "model-server": serve_model}


def run_client(args):
    step, close = CLIENTS[args.role](args)
    try:
        for i in range(args.warmup):
            step(i)
        print("ready", flush=True)
        if not sys.stdin.readline():
            return
        samples = []
        clock = time.perf_counter_ns
        started = clock()
        for i in range(args.steps):
            t0 = clock()
            step(i)
            samples.append(clock() - t0)
        elapsed = clock() - started
        print("result " + json.dumps({"samples_ns": samples, "elapsed_ns": elapsed}), flush=True)
        sys.stdin.readline()
    finally:
        close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", choices=sorted(CLIENTS) + sorted(SERVERS) + sorted(EVAL_CLIENTS))
    parser.add_argument("--env", choices=sorted(ENVS), default="cartpole")
    parser.add_argument("--address", help="where a server listens")
    parser.add_argument("--target", help="where a client connects")
    parser.add_argument("--lanes", type=int, default=0, help="serve or step this many lanes (0: one environment)")
    parser.add_argument("--vector", choices=["sync", "async"], help="serve the lanes as one Gymnasium vector env")
    parser.add_argument("--episodes", type=int, default=24, help="evaluation episodes")
    parser.add_argument("--seed-base", type=int, default=1000, help="the first evaluation seed")
    parser.add_argument("--resample", default="area", help="the camera evaluation's resize filter")
    parser.add_argument("--payload", type=int, default=64, help="echo payload in bytes")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    if args.role in SERVERS:
        SERVERS[args.role](args)
    elif args.role in EVAL_CLIENTS:
        run_eval_client(args)
    else:
        run_client(args)


if __name__ == "__main__":
    main()
