"""A long run of mutated Join messages against one served environment.

    python bench/join_fuzz.py [--messages N] [--seed S] [--lanes K]

The server (a PyEnvServer over CartPole-v1, K lanes) runs in a process of its
own; this process is a grpcio client built from the project's .proto files,
so the two gRPC runtimes never share a process. Each mutated message (bytes
of a valid reset, step, render, close, configure or empty request with one to
four random edits: bit flips, byte changes, insertions, deletions,
truncation) goes on a Join call of its own, followed by a correct step; the
call must end on its own, and a well-formed step must still be answered
between rounds and at the end. The server's open descriptors and threads are
sampled at the start and the end.

Prints one summary line and exits non-zero when the server stopped answering
or a call hung.
"""

import argparse
import collections
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))
import wire_helpers  # noqa: E402  (stub generation shared with the tests)

EDITION = wire_helpers.EDITION

SERVER = r"""
import sys, gymnasium as gym
from korvex import PyEnvServer
lanes = int(sys.argv[1])
envs = [gym.make("CartPole-v1") for _ in range(lanes)]
server = PyEnvServer(envs if lanes > 1 else envs[0])
print(server.address(), flush=True)
server.serve()
"""


def process_counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return fds, threads


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data)) if data else 0
        kind = rng.randrange(5)
        if kind == 0 and data:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            data[at] = rng.randrange(256)
        elif kind == 2:
            data.insert(at, rng.randrange(256))
        elif kind == 3 and data:
            del data[at]
        elif kind == 4:
            del data[at:]
    return bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=50_000)
    parser.add_argument("--seed", type=int, default=15)
    parser.add_argument("--lanes", type=int, default=2)
    parser.add_argument("--call-timeout", type=float, default=10.0)
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="korvex-join-fuzz-"))
    wire_helpers.generate_stubs(work)
    sys.path.insert(0, str(work))
    import grpc
    from korvex.core.v1 import core_pb2
    from korvex.env.v1 import env_pb2, env_pb2_grpc

    server_log = open(work / "server.log", "w")  # every refused request logs a line or two
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(args.lanes)], stdout=subprocess.PIPE,
                              stderr=server_log, text=True)
    try:
        address = server.stdout.readline().strip()
        target = address.removeprefix("tcp://")
        channel = grpc.insecure_channel(target)
        stub = env_pb2_grpc.EnvServiceStub(channel)
        stub.Handshake(env_pb2.HandshakeRequest(base=core_pb2.HandshakeRequest(
            protocol_generation="korvex-wire-v1", supported_workflow_editions=[EDITION])), timeout=10)
        join = channel.stream_stream("/korvex.env.v1.EnvService/Join",
                                     request_serializer=None, response_deserializer=None)

        def request(kind, **fields):
            r = env_pb2.JoinRequest(request_id=f"fuzz-{kind}")
            getattr(r, kind).SetInParent()
            for key, value in fields.items():
                field = getattr(getattr(r, kind), key)
                if isinstance(value, list):
                    field.extend(value)
                else:
                    setattr(getattr(r, kind), key, value)
            return r

        step = request("step", env_indices=[0], timeout_ms=5000)
        step.step.action.leaves.append(struct.pack("<q", 1))
        all_lanes = request("step", timeout_ms=5000)
        all_lanes.step.action.leaves.append(struct.pack(f"<{args.lanes}q", *([0] * args.lanes)))
        configure = env_pb2.JoinRequest(request_id="fuzz-configure")
        configure.configure.selected_workflow_edition = EDITION
        seeds = [
            request("reset", seeds=[1]).SerializeToString(),
            request("reset", env_indices=[0], episode_ids=["ep"]).SerializeToString(),
            step.SerializeToString(),
            all_lanes.SerializeToString(),
            request("render", env_indices=[0]).SerializeToString(),
            request("close", reason="fuzz").SerializeToString(),
            configure.SerializeToString(),
            env_pb2.JoinRequest(request_id="fuzz-empty").SerializeToString(),
        ]
        good_reset = request("reset").SerializeToString()
        good_step = step.SerializeToString()

        def call(messages):
            """Sends the messages on one Join call; (status code name, replies)."""
            replies = 0
            try:
                for _ in join(iter(messages), timeout=args.call_timeout):
                    replies += 1
                return "OK", replies
            except grpc.RpcError as e:
                return e.code().name, replies

        def still_answers():
            code, replies = call([good_reset, good_step])
            return code == "OK" and replies == 2

        if not still_answers():
            print("server did not answer before the run", file=sys.stderr)
            return 2
        fds_before, threads_before = process_counts(server.pid)

        rng = random.Random(args.seed)
        outcomes = collections.Counter()
        answered = 0
        began = time.monotonic()
        for i in range(args.messages):
            code, replies = call([mutate(rng.choice(seeds), rng), good_step])
            outcomes[code] += 1
            answered += replies
            if code == "DEADLINE_EXCEEDED" or ((i + 1) % 5000 == 0 and not still_answers()):
                print(f"failed after {i + 1} messages: {code}", file=sys.stderr)
                return 1
        elapsed = time.monotonic() - began
        alive = still_answers()
        time.sleep(0.5)  # let the last session settle before counting
        fds_after, threads_after = process_counts(server.pid)
        summary = ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items()))
        print(f"{args.messages} mutated Join messages (seed {args.seed}) in {elapsed:.1f}s: calls ended {summary}; "
              f"{answered} replies; server fds {fds_before}->{fds_after}, threads {threads_before}->{threads_after}; "
              f"correct step afterwards: {'answered' if alive else 'NOT ANSWERED'} (server log: {work / 'server.log'})")
        return 0 if alive else 1
    finally:
        server.terminate()
        server.wait(30)
        server_log.close()


if __name__ == "__main__":
    sys.exit(main())
