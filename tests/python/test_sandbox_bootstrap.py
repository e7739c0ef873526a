"""korvex._bootstrap.sandbox_env, the program of a sandbox container, run
here as the image's entry point runs it: the payload in KORVEX_BOOTSTRAP_JSON,
the port in KORVEX_PORT, the working directory holding the source folder."""

import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from korvex._korvex import PyEnvClient, PyVectorEnvClient


@pytest.fixture
def bootstrap(tmp_path, free_tcp_port):
    started = []

    def run(spec, cwd=tmp_path):
        port = free_tcp_port()
        env = dict(os.environ, KORVEX_BOOTSTRAP_JSON=json.dumps({"spec": spec}), KORVEX_PORT=str(port))
        proc = subprocess.Popen([sys.executable, "-m", "korvex._bootstrap.sandbox_env"], env=env, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("sandbox_env: serving "), line + proc.stdout.read()
        return proc, f"tcp://127.0.0.1:{port}"

    yield run
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


def stop(proc):
    # docker stop sends SIGTERM: the server ends cleanly.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == 0


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_several_gym_environments_are_served_vectorised_with_their_kwargs(bootstrap, mode):
    proc, address = bootstrap({"kind": "gym", "env_id": "CartPole-v1", "imports": ["json"],
                               "kwargs": {"max_episode_steps": 3}, "num_envs": 2, "vectorization_mode": mode})
    client = PyVectorEnvClient(address, connect_timeout_seconds=30, request_timeout_seconds=30)
    assert client.num_envs() == 2
    obs, _ = client.reset(seeds=[1, 2])
    assert np.asarray(obs).shape == (2, 4)
    for _ in range(3):
        _, rewards, _, truncated, _ = client.step(np.zeros(2, dtype=np.int64))
    assert np.asarray(rewards).tolist() == [1.0, 1.0]
    assert np.asarray(truncated).tolist() == [True, True]
    stop(proc)


def test_a_hugging_face_source_is_made_by_its_env_py_with_suite_and_task(bootstrap, tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "helper.py").write_text("ENV_ID = 'CartPole-v1'\n")
    (source / "env.py").write_text(
        "import gymnasium as gym\n"
        "from helper import ENV_ID\n"
        "def make_env(suite=None, task=None, **kwargs):\n"
        "    assert (suite, task) == ('classic', None), (suite, task)\n"
        "    return gym.make(ENV_ID, **kwargs)\n")
    proc, address = bootstrap({"kind": "hf", "source_subdir": "source", "suite": "classic", "task": None,
                               "imports": [], "kwargs": {"max_episode_steps": 1}, "num_envs": 1,
                               "vectorization_mode": "sync"})
    client = PyEnvClient(address, connect_timeout_seconds=30, request_timeout_seconds=30)
    assert client.handshake().id == "CartPole-v1"
    client.reset(seeds=[0])
    *_, truncated, _ = client.step(0)
    assert truncated is True
    stop(proc)


@pytest.mark.parametrize(
    "environ, message",
    [({}, "sandbox_env: KORVEX_BOOTSTRAP_JSON is not set"),
     ({"KORVEX_BOOTSTRAP_JSON": "[]"}, 'sandbox_env: KORVEX_BOOTSTRAP_JSON must be an object {"spec": {...}}'),
     ({"KORVEX_BOOTSTRAP_JSON": '{"spec": {"kind": "s3"}}'}, "sandbox_env: unknown source kind 's3'")],
)
def test_a_payload_it_cannot_serve_ends_the_program_with_its_reason(tmp_path, environ, message, free_tcp_port):
    env = {k: v for k, v in os.environ.items() if k != "KORVEX_BOOTSTRAP_JSON"}
    env.update(environ, KORVEX_PORT=str(free_tcp_port()))
    proc = subprocess.run([sys.executable, "-m", "korvex._bootstrap.sandbox_env"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == message
