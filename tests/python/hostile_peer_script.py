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
        stale     the handshake succeeds; every Join request is answered first
                  by a reply whose request id is TEXT (no request has it), then
                  by an error with message "stale"
        status    the handshake succeeds; the Join call ends at its first
                  request with status INTERNAL, details TEXT
        undecodable  the handshake's answer is not a HandshakeResponse: its
                  peer_info.component is "hostile" followed by the byte 0xFF
                  (not UTF-8, which a string field must be)
  hostile_peer_script.py GENERATED_DIR client SERVICE TARGET TEXT_JSON [everywhere]
      sends one Handshake with protocol_generation TEXT to SERVICE at TARGET
      (host:port) and prints {"compatible": b, "error_message": s}; with
      "everywhere", its component, version and offered edition are TEXT too.

TEXT_JSON is the text as JSON, or {"text": t, "times": n} for t repeated n
times (a text too long for a command line).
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


def text_of(argument):
    value = json.loads(argument)
    return value["text"] * value["times"] if isinstance(value, dict) else value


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
            if self.mode == "status":
                context.abort(grpc.StatusCode.INTERNAL, self.text)
            message = self.text
            if self.mode == "stale":
                yield env_pb2.JoinResponse(request_id=self.text)
                message = "stale"
            error = env_pb2.EnvError(code=env_pb2.ENV_ERROR_CODE_INTERNAL, message=message)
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
            if self.mode == "status":
                context.abort(grpc.StatusCode.INTERNAL, self.text)
            message = self.text
            if self.mode == "stale":
                yield model_pb2.JoinResponse(request_id=self.text)
                message = "stale"
            error = model_pb2.ModelError(code=model_pb2.MODEL_ERROR_CODE_INTERNAL, message=message)
            yield model_pb2.JoinResponse(request_id=request.request_id, error=error)


def undecodable_handshake(service_name, answer):
    """A handler of SERVICE's Handshake answering `answer` (a valid reply)
    with its component's last byte made 0xFF, bytes that grpcio would refuse
    to build as a message."""
    answer.base.peer_info.component = "hostileX"
    body = answer.SerializeToString().replace(b"hostileX", b"hostile\xff")
    handler = grpc.unary_unary_rpc_method_handler(lambda request, context: body,
                                                  request_deserializer=lambda data: data,
                                                  response_serializer=lambda data: data)
    return grpc.method_handlers_generic_handler(service_name, {"Handshake": handler})


def serve(mode, text, lanes):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    if mode == "undecodable":
        if service == "env":
            answer = Env("editions", json.dumps([EDITION]), lanes).Handshake(None, None)
            server.add_generic_rpc_handlers((undecodable_handshake("korvex.env.v1.EnvService", answer),))
        else:
            answer = Model("editions", json.dumps([EDITION])).Handshake(None, None)
            server.add_generic_rpc_handlers((undecodable_handshake("korvex.model.v1.ModelService", answer),))
    elif service == "env":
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


def handshake(target, text, everywhere=False):
    request = core_pb2.HandshakeRequest(protocol_generation=text)
    request.peer_info.component = text if everywhere else "hostile"
    if everywhere:
        request.peer_info.package_version = text
        request.supported_workflow_editions.append(text)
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
    serve(sys.argv[4], text_of(sys.argv[5]), int(sys.argv[6]) if len(sys.argv) > 6 else 1)
else:
    handshake(sys.argv[4], text_of(sys.argv[5]), len(sys.argv) > 6 and sys.argv[6] == "everywhere")
