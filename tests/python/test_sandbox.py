"""The sandbox functions: sandbox_start_env, sandbox_stop_env and
sandbox_reap_orphans, driven through a stand-in docker program on PATH whose
containers are real local environment servers. test_sandbox_docker.py runs
them against a real Docker."""

import json
import os
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from korvex._korvex import PyVectorEnvClient, sandbox_reap_orphans, sandbox_start_env, sandbox_stop_env

HERE = Path(__file__).parent


@pytest.fixture
def fake_docker(tmp_path, monkeypatch):
    """A docker that answers from a scenario; returns a helper object."""
    bin_dir = tmp_path / "bin"
    state = tmp_path / "state"
    bin_dir.mkdir()
    state.mkdir()
    script = bin_dir / "docker"
    script.write_text(f"#!{sys.executable}\n" + (HERE / "fake_docker.py").read_text())
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_DOCKER_STATE", str(state))
    for name in ("KORVEX_SANDBOX_BASE_IMAGE", "KORVEX_SANDBOX_BUILD_MEMORY", "KORVEX_SANDBOX_KORVEX_PACKAGE"):
        monkeypatch.delenv(name, raising=False)

    class Docker:
        def scenario(self, mode):
            (state / "scenario.json").write_text(json.dumps({"mode": mode}))

        def calls(self):
            path = state / "calls.jsonl"
            return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

        def containers(self):
            return [json.loads(p.read_text()) for p in state.glob("*.json") if p.name != "scenario.json"]

    docker = Docker()
    yield docker
    # Whatever a failed test left running goes with it.
    for record in docker.containers():
        if record["pid"]:
            try:
                os.kill(record["pid"], 9)
            except ProcessLookupError:
                pass


@pytest.fixture
def no_docker(tmp_path, monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


def test_start_returns_a_reachable_address_that_a_client_steps(fake_docker):
    fake_docker.scenario("serve")
    result = sandbox_start_env("CartPole-v1", num_envs=2)
    try:
        assert list(result) == ["requested_source", "resolved_source", "address", "container_id"]
        assert result["requested_source"] == "gym://CartPole-v1"
        assert result["resolved_source"] == "gym://CartPole-v1"
        assert result["address"].startswith("tcp://127.0.0.1:")
        assert len(result["container_id"]) == 64 and "\n" not in result["container_id"]

        client = PyVectorEnvClient(result["address"], connect_timeout_seconds=10, request_timeout_seconds=10)
        obs, _ = client.reset(seeds=[0, 1])
        assert np.asarray(obs).shape == (2, 4)
        obs, rewards, terminated, truncated, _ = client.step(np.ones(2, dtype=np.int64))
        assert np.asarray(rewards).tolist() == [1.0, 1.0]
        client.close()
    finally:
        sandbox_stop_env(container_id=result["container_id"])

    run = next(c for c in fake_docker.calls() if c[0] == "run")
    assert run[:8] == ["run", "-d", "--cap-drop", "ALL", "--security-opt", "no-new-privileges", "--label",
                       "korvex.sandbox=1"]
    assert f"korvex.sandbox.owner-pid={os.getpid()}" in run
    payload = next(a for a in run if a.startswith("KORVEX_BOOTSTRAP_JSON="))
    assert payload == ('KORVEX_BOOTSTRAP_JSON={"spec":{"kind":"gym","env_id":"CartPole-v1","imports":[],'
                       '"kwargs":{},"num_envs":2,"vectorization_mode":"sync"}}')
    assert run[-3:] == ["-p", "127.0.0.1:0:50051", "sha256:" + "f" * 64]
    # Stopped and removed: nothing is left.
    assert [c[0] for c in fake_docker.calls()[-3:]] == ["inspect", "stop", "rm"]
    assert fake_docker.containers() == []


def test_container_exiting_at_once_fails_quickly_and_is_removed(fake_docker):
    fake_docker.scenario("exit")
    start = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        sandbox_start_env("CartPole-v1", kwargs_json='{"z": 1, "render_mode": null}')
    assert time.monotonic() - start < 15
    text = str(e.value)
    assert text.startswith("sandbox container failed to start: sandbox container did not become ready: "
                           "sandbox container exited before ready (container state: status=exited, exit_code=1)\n")
    assert "container logs:\nTraceback (most recent call last):\nModuleNotFoundError" in text
    assert text.endswith('pass korvex_package="local" so the container uses your wheel')
    assert fake_docker.calls()[-1][:2] == ["rm", "-f"]
    assert fake_docker.containers() == []
    run = next(c for c in fake_docker.calls() if c[0] == "run")
    assert ('KORVEX_BOOTSTRAP_JSON={"spec":{"kind":"gym","env_id":"CartPole-v1","imports":[],'
            '"kwargs":{"render_mode":null,"z":1},"num_envs":1,"vectorization_mode":"sync"}}') in run


def test_vectorization_mode_is_checked_first():
    with pytest.raises(ValueError) as e:
        sandbox_start_env("hf://bad source", vectorization_mode="ASYNC")
    assert str(e.value) == "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'ASYNC'"
    # Accepted with blanks around it; the bad source is what fails then.
    with pytest.raises(RuntimeError) as e:
        sandbox_start_env("hf://bad source", vectorization_mode=" async ", kwargs_json="[1]")
    assert str(e.value).startswith("invalid sandbox source: ")


@pytest.mark.parametrize(
    "kwargs_json, message",
    [("[1]", "ValueError: kwargs JSON must decode to an object"),
     ("", "ValueError: kwargs must be valid JSON: EOF while parsing a value at line 1 column 0")],
)
def test_kwargs_must_be_a_json_object(no_docker, kwargs_json, message):
    with pytest.raises(RuntimeError) as e:
        sandbox_start_env("CartPole-v1", kwargs_json=kwargs_json)
    assert str(e.value) == message


def test_argument_types_are_checked():
    with pytest.raises(TypeError):
        sandbox_start_env()
    with pytest.raises(TypeError):
        sandbox_start_env("CartPole-v1", packages="gymnasium")
    with pytest.raises(TypeError):
        sandbox_start_env("CartPole-v1", trust_remote_code=1)
    with pytest.raises(OverflowError):
        sandbox_start_env("CartPole-v1", num_envs=-1)
    with pytest.raises(TypeError):
        sandbox_stop_env("abc")


def test_hugging_face_source_needs_trust(no_docker):
    with pytest.raises(RuntimeError) as e:
        sandbox_start_env("hf://org/repo@" + "a" * 40)
    assert str(e.value) == (
        "hugging face source policy violation: hf:// sandbox sources execute remote code from env.py and "
        "requirements.txt; pass trust_remote_code=True only for sources you trust")


def test_missing_docker_is_reported_and_reap_never_raises(no_docker):
    with pytest.raises(RuntimeError) as e:
        sandbox_start_env("CartPole-v1", packages=("numpy",), imports=["gymnasium"])
    assert str(e.value).startswith("docker command failed: docker CLI not found: ")
    assert sandbox_reap_orphans() is None


def test_stop_refuses_what_is_not_a_sandbox_container(fake_docker):
    with pytest.raises(RuntimeError) as e:
        sandbox_stop_env(container_id="--all")
    assert str(e.value) == 'docker command failed: refusing to stop "--all": not a docker container id or name'
    assert fake_docker.calls() == []
    # A container docker does not know is already stopped.
    assert sandbox_stop_env(container_id="abc") is None

