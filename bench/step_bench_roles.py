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
import queue
import sys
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


ENVS = {
    "cartpole": lambda: gym.wrappers.Autoreset(gym.make("CartPole-v1")),
    "image": ImageEnv,
}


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


CLIENTS = {
    "korvex-client": client_korvex,
    "dm-client": client_dm,
    "echo-client": client_echo,
    "in-process-client": client_in_process,
    "gym-async-client": client_gym_vector,
    "gym-sync-client": client_gym_vector,
}
SERVERS = {"korvex-server": serve_korvex, "dm-server": serve_dm, "echo-server": serve_echo}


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
    parser.add_argument("role", choices=sorted(CLIENTS) + sorted(SERVERS))
    parser.add_argument("--env", choices=sorted(ENVS), default="cartpole")
    parser.add_argument("--address", help="where a server listens")
    parser.add_argument("--target", help="where a client connects")
    parser.add_argument("--lanes", type=int, default=0, help="serve or step this many lanes (0: one environment)")
    parser.add_argument("--vector", action="store_true", help="serve the lanes as one SyncVectorEnv")
    parser.add_argument("--payload", type=int, default=64, help="echo payload in bytes")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    if args.role in SERVERS:
        SERVERS[args.role](args)
    else:
        run_client(args)


if __name__ == "__main__":
    main()
