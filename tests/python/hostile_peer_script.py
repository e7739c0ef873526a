"""A peer of korvex's endpoints that sends texts of its own choosing, built
only from the project's .proto files and grpcio and run in a process of its
own (so two gRPC runtimes never share a process).

Usage:
  hostile_peer_script.py GENERATED_DIR server SERVICE MODE TEXT_JSON [LANES]
      serves SERVICE ("env" or "model") on 127.0.0.1, prints {"port": n} on
      one line and serves until its standard input closes. MODE says where
      the text goes:
        refuse    the handshake answers compatible=false with error_message TEXT
        abort     the handshake ends with status FAILED_PRECONDITION, details TEXT
        editions  the handshake offers the editions json.loads(TEXT) (a list)
        error     the handshake succeeds; every Join request is answered by an
                  EnvError / ModelError (code INTERNAL) with message TEXT
  hostile_peer_script.py GENERATED_DIR client SERVICE TARGET TEXT_JSON
      sends one Handshake with protocol_generation TEXT to SERVICE at TARGET
      (host:port) and prints {"compatible": b, "error_message": s}.
"""

import json
import sys
import threading
from concurrent import futures

generated_dir, role, service = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, generated_dir)

import grpc  # noqa: E402

from korvex.core.v1 import core_pb2  # noqa: E402
from korvex.env.v1 import env_pb2, env_pb2_grpc  # noqa: E402
from korvex.model.v1 import model_pb2, model_pb2_grpc  # noqa: E402
from korvex.spaces.v1 import spaces_pb2  # noqa: E402

EDITION = "2026.06-0.1.0-rc.10"


def discrete(n):
    return spaces_pb2.SpaceSpec(dtype=spaces_pb2.DTYPE_INT64, discrete=spaces_pb2.DiscreteSpec(n=n))


def base_answer(mode, text):
    base = core_pb2.HandshakeResponse(compatible=True)
    base.peer_info.component = "hostile"
    if mode == "refuse":
        base.compatible = False
        base.error_message = text
    if mode == "editions":
        base.supported_workflow_editions.extend(json.loads(text))
    else:
        base.supported_workflow_editions.append(EDITION)
    return base


class Env(env_pb2_grpc.EnvServiceServicer):
    def __init__(self, mode, text, lanes):
        self.mode, self.text, self.lanes = mode, text, lanes

    def Handshake(self, request, context):
        if self.mode == "abort":
            context.abort(grpc.StatusCode.FAILED_PRECONDITION, self.text)
        answer = env_pb2.HandshakeResponse(base=base_answer(self.mode, self.text))
        contract = answer.env_contract
        contract.spec.id = "Hostile-v0"
        contract.spec.observation_space.CopyFrom(discrete(3))
        contract.spec.action_space.CopyFrom(discrete(2))
        contract.num_envs = self.lanes
        return answer

    def Join(self, requests, context):
        for request in requests:
            error = env_pb2.EnvError(code=env_pb2.ENV_ERROR_CODE_INTERNAL, message=self.text)
            yield env_pb2.JoinResponse(request_id=request.request_id, error=error)


class Model(model_pb2_grpc.ModelServiceServicer):
    def __init__(self, mode, text):
        self.mode, self.text = mode, text

    def Handshake(self, request, context):
        if self.mode == "abort":
            context.abort(grpc.StatusCode.FAILED_PRECONDITION, self.text)
        return model_pb2.HandshakeResponse(base=base_answer(self.mode, self.text))

    def Join(self, requests, context):
        for request in requests:
            error = model_pb2.ModelError(code=model_pb2.MODEL_ERROR_CODE_INTERNAL, message=self.text)
            yield model_pb2.JoinResponse(request_id=request.request_id, error=error)


def serve(mode, text, lanes):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    if service == "env":
        env_pb2_grpc.add_EnvServiceServicer_to_server(Env(mode, text, lanes), server)
    else:
        model_pb2_grpc.add_ModelServiceServicer_to_server(Model(mode, text), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(json.dumps({"port": port}), flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait()
    server.stop(0).wait()


def handshake(target, text):
    request = core_pb2.HandshakeRequest(protocol_generation=text)
    request.peer_info.component = "hostile"
    request.supported_workflow_editions.append(EDITION)
    with grpc.insecure_channel(target) as channel:
        if service == "env":
            stub = env_pb2_grpc.EnvServiceStub(channel)
            reply = stub.Handshake(env_pb2.HandshakeRequest(base=request), timeout=60, wait_for_ready=True)
        else:
            stub = model_pb2_grpc.ModelServiceStub(channel)
            reply = stub.Handshake(model_pb2.HandshakeRequest(base=request), timeout=60, wait_for_ready=True)
    print(json.dumps({"compatible": reply.base.compatible, "error_message": reply.base.error_message}))


if role == "server":
    serve(sys.argv[4], json.loads(sys.argv[5]), int(sys.argv[6]) if len(sys.argv) > 6 else 1)
else:
    handshake(sys.argv[4], json.loads(sys.argv[5]))
