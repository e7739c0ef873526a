"""A Join message that is malformed on the wire is refused by a served
environment and a served model with gRPC status INTERNAL and the decode
error's text, which names the field at fault; what came before it on the
stream is answered, and a field unknown to the message is skipped. The peer
is a client generated from the project's .proto files with grpcio, writing
raw bytes, in a process of its own."""

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import PyEnvServer, PyModel
from model_serving import connect, serve_model
from wire_helpers import run_model_script, run_script

PREFIX = "failed to decode Protobuf message: "

# Each: the bad message (hex) and the text after PREFIX. A reset, step or
# predict member comes first, as our encoders write it.
ENV_CASES = {
    "request_id as a varint": ("12002807", "JoinRequest.request_id: invalid wire type: Varint (expected LengthDelimited)"),
    "request_id not UTF-8": ("12002a02c328", "JoinRequest.request_id: invalid string value: data is not UTF-8 encoded"),
    "step timeout length-delimited": (
        "12021200", "StepRequest.timeout_ms: JoinRequest.kind: invalid wire type: LengthDelimited (expected Varint)"),
    "action leaves as varints": (
        "12040a020801",
        "SpaceValue.leaves: StepRequest.action: JoinRequest.kind: invalid wire type: Varint (expected LengthDelimited)"),
}

MODEL_CASES = {
    "request_id as a varint": ("12002807", "JoinRequest.request_id: invalid wire type: Varint (expected LengthDelimited)"),
    "request_id not UTF-8": ("12002a02c328", "JoinRequest.request_id: invalid string value: data is not UTF-8 encoded"),
    "predict step length-delimited": (
        "12022a00", "PredictRequest.step: JoinRequest.kind: invalid wire type: LengthDelimited (expected Varint)"),
    "history row step length-delimited": (
        "120422021a00",
        "ObservationHistoryFrame.step: PredictRequest.history: JoinRequest.kind: "
        "invalid wire type: LengthDelimited (expected Varint)"),
}

@pytest.fixture
def cartpole_contract():
    """A one-lane CartPole-v1 contract, as the model client is given it."""
    server = PyEnvServer([gym.make("CartPole-v1")])
    contract = server.env_contract
    server.shutdown()
    return contract


RESET_R = "0a00" + "2a0172"  # reset, request id "r"
STEP_S = "1200" + "2a0173"  # step, request id "s"


def test_a_served_environment_refuses_malformed_join_requests_naming_the_field(generated):
    server = PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    server.start()
    try:
        steps = [{"op": "raw", "hex": [RESET_R, bad, STEP_S]} for bad, _ in ENV_CASES.values()]
        # A field no JoinRequest or ResetRequest defines (tag 20 beside the
        # member, tag 9 inside it) is skipped, and the request answered.
        steps.append({"op": "raw", "hex": [RESET_R, "0a024805" + "2a0173" + "a2010178"]})
        results = run_script(generated, server.address(), steps)
    finally:
        server.shutdown()
    for (name, (_, text)), result in zip(ENV_CASES.items(), results):
        assert result == {"replies": ["r"], "status": "INTERNAL", "details": PREFIX + text}, name
    assert results[-1] == {"replies": ["r", "s"], "status": "OK", "details": ""}


@pytest.mark.parametrize("case", list(MODEL_CASES))
def test_a_served_model_refuses_malformed_join_requests_naming_the_field(generated, cartpole_contract, free_tcp_port,
                                                                        case):
    bad, text = MODEL_CASES[case]
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    thread, outcome = serve_model(PyModel(lambda obs, context: 0), address, idle_seconds=5)
    connect(address, cartpole_contract, (thread, outcome)).close()  # listening
    leaves = [np.zeros(4, dtype=np.float32).tobytes().hex()]
    result = run_model_script(generated, address, [
        {"op": "predict", "request_id": "before", "env_id": "unresolved", "leaves": leaves},
        {"op": "bytes", "hex": bad},
        {"op": "predict", "request_id": "after", "env_id": "unresolved", "leaves": leaves},
    ])
    thread.join(timeout=20)
    assert not thread.is_alive() and "error" not in outcome
    assert [r["request_id"] for r in result["replies"]] == ["before"]
    assert (result["status"], result["details"]) == ("INTERNAL", PREFIX + text)


def test_a_served_model_skips_fields_unknown_to_the_request(generated, cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    thread, outcome = serve_model(PyModel(lambda obs, context: 0), address, idle_seconds=5)
    connect(address, cartpole_contract, (thread, outcome)).close()  # listening
    # A predict without a context, request id "u", tag 9 inside the predict
    # and tag 20 beside it: answered (with the error a missing context gets).
    result = run_model_script(generated, address, [{"op": "bytes", "hex": "12024805" + "2a0175" + "a2010178"}])
    thread.join(timeout=20)
    assert not thread.is_alive() and "error" not in outcome
    assert [(r["request_id"], r["kind"]) for r in result["replies"]] == [("u", "error")]
    assert result["status"] == "OK"
