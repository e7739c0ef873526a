"""The environment service speaks standard gRPC: a client generated from the
project's .proto files with grpcio, in a process of its own, handshakes, runs
a Join session with a reset and a step, and shuts the served environment down.
Generated as a user generates it, that client imports beside the installed
korvex package, whose name its `korvex.<service>.v1` modules share."""

import gymnasium as gym
import pytest

from korvex import _korvex
from wire_helpers import f32_values, generate_stubs, i64_leaf, run_script

SESSION = [
    {"op": "handshake"},
    {"op": "reset", "seeds": [7]},
    {"op": "step", "leaves": [i64_leaf(1)]},
    {"op": "close"},
    {"op": "shutdown", "reason": "grpcio interop"},
]


@pytest.fixture(params=["tcp", "unix"])
def address(request, tmp_path):
    return None if request.param == "tcp" else "unix://" + str(tmp_path / "env.sock")


@pytest.mark.parametrize("opt_in", ["serve_options", "environment_variable"])
def test_grpcio_client_handshakes_steps_and_shuts_down(generated, address, opt_in, monkeypatch):
    if opt_in == "serve_options":
        monkeypatch.delenv("KORVEX_ALLOW_REMOTE_SHUTDOWN", raising=False)
        options = _korvex.ServeOptions(allow_remote_shutdown=True)
    else:
        monkeypatch.setenv("KORVEX_ALLOW_REMOTE_SHUTDOWN", " TRUE ")
        options = None
    server = _korvex.PyEnvServer(gym.make("CartPole-v1"), address=address, options=options)
    server.start()
    try:
        handshake, reset, step, close, shutdown = run_script(generated, server.address(), SESSION)
        assert server.wait(10.0), "an accepted remote shutdown stops the server"
    finally:
        server.shutdown()

    assert handshake["compatible"] is True
    assert handshake["component"] == "korvex-env"
    assert (handshake["id"], handshake["num_envs"]) == ("CartPole-v1", 1)
    assert (handshake["observation_kind"], handshake["action_kind"]) == ("box", "discrete")

    expected, _ = gym.make("CartPole-v1").reset(seed=7)
    assert (reset["kind"], reset["request_id"]) == ("reset", "script-1")
    assert f32_values(reset["leaves"][0]) == pytest.approx(expected.tolist())

    assert (step["kind"], step["request_id"]) == ("step", "script-2")
    assert step["rewards"] == [1.0]
    assert (step["terminated"], step["truncated"]) == ([0], [0])
    assert len(f32_values(step["leaves"][0])) == 4

    assert close["kind"] == "close"
    assert shutdown["accepted"] is True


def test_grpcio_shutdown_is_refused_without_the_opt_in(generated, monkeypatch):
    monkeypatch.delenv("KORVEX_ALLOW_REMOTE_SHUTDOWN", raising=False)
    server = _korvex.PyEnvServer(gym.make("CartPole-v1"))
    server.start()
    try:
        (result,) = run_script(generated, server.address(), [{"op": "shutdown"}])
        assert result["accepted"] is False
        assert server.wait(0.2) is False, "a refused shutdown leaves the server running"
    finally:
        server.shutdown()


@pytest.mark.parametrize("import_order", ["before-korvex", "after-korvex"])
def test_stubs_as_generated_import_beside_the_installed_package(tmp_path, import_order):
    pytest.importorskip("grpc_tools")
    (tmp_path / "stubs").mkdir()
    stubs = generate_stubs(tmp_path / "stubs", regular_packages=False)
    assert not list(stubs.rglob("__init__.py")), "grpcio-tools writes modules only"
    server = _korvex.PyEnvServer(gym.make("CartPole-v1"))
    server.start()
    try:
        handshake, reset, step = run_script(
            stubs, server.address(),
            [{"op": "handshake"}, {"op": "reset", "seeds": [3]}, {"op": "step", "leaves": [i64_leaf(0)]}],
            import_order=import_order,
        )
    finally:
        server.shutdown()

    assert (handshake["compatible"], handshake["id"]) == (True, "CartPole-v1")
    replay = gym.make("CartPole-v1")
    expected, _ = replay.reset(seed=3)
    assert reset["kind"] == "reset"
    assert f32_values(reset["leaves"][0]) == pytest.approx(expected.tolist())
    expected, reward, _, _, _ = replay.step(0)
    assert (step["kind"], step["rewards"]) == ("step", [reward])
    assert f32_values(step["leaves"][0]) == pytest.approx(expected.tolist())
