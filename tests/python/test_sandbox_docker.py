"""The release wheel and the sandbox against a real Docker: the wheel installs
and serves in a bare Debian 12 container, and sandbox_start_env builds an
image from it, runs it, and the container serves CartPole exactly as the
environment steps in this process; stop and the orphan reap remove what they
should; a start whose image build fails leaves nothing behind, with either
builder. The daemon, the base image and the wheel come from docker_setup."""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

import docker_setup
from docker_setup import REPO, docker
from korvex._korvex import PyEnvClient, sandbox_reap_orphans, sandbox_start_env, sandbox_stop_env


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    running = docker_setup.Daemon(tmp_path_factory.mktemp("dockerd") / "dockerd.log")
    running.ensure()
    # The sandbox's Dockerfile names a BuildKit front end that lives on an
    # image registry, which this machine cannot reach; the classic builder
    # reads that line as the comment it also is.
    saved = os.environ.get("DOCKER_BUILDKIT")
    os.environ["DOCKER_BUILDKIT"] = "0"
    yield running
    if saved is None:
        os.environ.pop("DOCKER_BUILDKIT", None)
    else:
        os.environ["DOCKER_BUILDKIT"] = saved
    running.stop()


@pytest.fixture(scope="module")
def base_image(daemon):
    return docker_setup.base_image()


@pytest.fixture(scope="module")
def wheel(base_image):
    return docker_setup.release_wheel(base_image)


def container_state(container_id):
    result = docker("inspect", "--format", "{{.State.Status}}", container_id, check=False)
    return result.stdout.strip() if result.returncode == 0 else None


def local_cartpole_run(seed, actions):
    env = gym.make("CartPole-v1")
    obs, _ = env.reset(seed=seed)
    steps = []
    for action in actions:
        next_obs, reward, terminated, truncated, _ = env.step(action)
        steps.append((next_obs, float(reward), bool(terminated), bool(truncated)))
    return obs, steps


BARE_SCRIPT = r"""
import json
import gymnasium as gym
import numpy as np
from korvex._korvex import PyEnvClient, PyEnvServer
server = PyEnvServer(gym.make("CartPole-v1"))
server.start()
client = PyEnvClient(server.address(), connect_timeout_seconds=30, request_timeout_seconds=30)
obs, _ = client.reset(seeds=[11])
next_obs, reward, terminated, truncated, _ = client.step(1)
client.close()
server.shutdown()
maps = open("/proc/self/maps").read()
print(json.dumps({"reset": np.asarray(obs).tolist(),
                  "step": [np.asarray(next_obs).tolist(), float(reward), terminated, truncated],
                  "keychain_loaded": "libsecret" in maps or "libglib" in maps}))
"""


def test_release_wheel_installs_and_serves_cartpole_in_a_bare_debian_container(base_image, wheel):
    # The image has Python, pip and CA certificates and nothing built here:
    # no -dev package, no gRPC, no GLib. pip brings numpy and gymnasium.
    command = (
        f"python -m pip install -q --no-cache-dir /wheels/{wheel.name}"
        " && ldd \"$(python -c 'import korvex._korvex as m; print(m.__file__)')\""
        ' && python -c "$BARE_SCRIPT"'
    )
    result = docker("run", "--rm", "-v", f"{wheel.parent}:/wheels:ro", "-e", f"BARE_SCRIPT={BARE_SCRIPT}",
                    base_image, "sh", "-c", command, check=False, timeout=900)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    lines = result.stdout.strip().splitlines()
    ldd = "\n".join(lines[:-1])
    assert "not found" not in ldd, ldd
    assert "libsecret" not in ldd and "libglib" not in ldd, ldd
    served = json.loads(lines[-1])

    obs, steps = local_cartpole_run(11, [1])
    np.testing.assert_allclose(served["reset"], obs, rtol=1e-6)
    np.testing.assert_allclose(served["step"][0], steps[0][0], rtol=1e-6)
    assert served["step"][1:] == [steps[0][1], steps[0][2], steps[0][3]]
    assert served["keychain_loaded"] is False


ORPHAN_OWNER = r"""
import json, os, subprocess, sys, time
labels = dict(json.loads(sys.argv[2]), **{"korvex.sandbox.owner-pid": str(os.getpid())})
args = [arg for key, value in labels.items() for arg in ("--label", f"{key}={value}")]
# As the first process of the container, sleep would ignore docker stop's SIGTERM.
waiter = "trap 'exit 0' TERM; sleep 600 & wait"
out = subprocess.run(["docker", "run", "-d", *args, sys.argv[1], "sh", "-c", waiter],
                     capture_output=True, text=True, check=True).stdout
print(out.strip(), flush=True)
time.sleep(600)
"""


def start_orphan(image, sandbox_container):
    """A container labelled as the sandbox labels its own, but owned by
    another process of this machine, which is then killed."""
    labels = docker("inspect", "--format", "{{json .Config.Labels}}", sandbox_container).stdout
    labels = {key: value for key, value in json.loads(labels).items() if key.startswith("korvex.sandbox")}
    assert labels["korvex.sandbox.owner-pid"] == str(os.getpid())
    owner = subprocess.Popen([sys.executable, "-c", ORPHAN_OWNER, image, json.dumps(labels)],
                             stdout=subprocess.PIPE, text=True)
    try:
        container_id = owner.stdout.readline().strip()
    finally:
        owner.send_signal(signal.SIGKILL)
        owner.wait()
        owner.stdout.close()
    assert container_state(container_id) == "running"
    return container_id


def test_sandbox_serves_cartpole_from_the_local_wheel_and_reaps_a_dead_owners_container(
        base_image, wheel, monkeypatch):
    # "local" takes the wheel `make wheel` left in this checkout.
    monkeypatch.chdir(REPO)
    result = sandbox_start_env("CartPole-v1", base_image=base_image, korvex_package="local")
    container_id = result["container_id"]
    orphan = None
    try:
        assert result["requested_source"] == result["resolved_source"] == "gym://CartPole-v1"
        assert result["address"].startswith("tcp://127.0.0.1:")
        assert container_state(container_id) == "running"
        image = docker("inspect", "--format", "{{.Config.Image}}", container_id).stdout.strip()
        packages = docker("run", "--rm", "--entrypoint", "ls", image, "/opt/korvex/packages").stdout.split()
        assert packages == [wheel.name]

        actions = [1, 0, 1, 1, 0, 0, 1, 0]
        obs, steps = local_cartpole_run(5, actions)
        client = PyEnvClient(result["address"], connect_timeout_seconds=30, request_timeout_seconds=30)
        served_obs, _ = client.reset(seeds=[5])
        np.testing.assert_allclose(served_obs, obs, rtol=1e-6)
        for action, (next_obs, reward, terminated, truncated) in zip(actions, steps):
            served = client.step(action)
            np.testing.assert_allclose(served[0], next_obs, rtol=1e-6)
            assert (float(served[1]), served[2], served[3]) == (reward, terminated, truncated)
        client.close()

        # A container whose owner was killed goes at the next reap; the one
        # this live process owns stays.
        orphan = start_orphan(base_image, container_id)
        assert sandbox_reap_orphans() is None
        assert container_state(orphan) is None
        orphan = None
        assert container_state(container_id) == "running"
    finally:
        sandbox_stop_env(container_id=container_id)
        if orphan is not None:
            docker("rm", "-f", orphan, check=False)
    assert container_state(container_id) is None


def docker_with_buildkit(base):
    """A docker program that builds with BuildKit here, or None: a client of
    Docker 23 or later needs its buildx plugin for that, one of 20.10 has
    BuildKit built in."""
    candidates = []
    for path in (shutil.which("docker"), "/usr/bin/docker", "/usr/local/bin/docker"):
        if path and os.path.exists(path) and os.path.realpath(path) not in map(os.path.realpath, candidates):
            candidates.append(path)
    base_id = docker("image", "inspect", "--format", "{{.Id}}", base).stdout.strip()
    for path in candidates:
        # A step of its own, so the probe's image is a new one, removed again.
        probe = subprocess.run([path, "build", "-q", "-"], input=f"FROM {base}\nLABEL korvex.test.probe=1\n",
                               capture_output=True, text=True, env=dict(os.environ, DOCKER_BUILDKIT="1"), timeout=300)
        if probe.returncode == 0:
            built = probe.stdout.strip().splitlines()[-1]
            if built != base_id:
                docker("image", "rm", built, check=False)
            return path
    return None


@pytest.fixture
def marked_base(base_image):
    """The base image under a label of this test's own: every image built
    from it, and every container made from one of those, carries the label,
    so what a start leaves behind is found by it whatever else this daemon
    runs meanwhile."""
    mark = f"korvex.test.leftovers={secrets.token_hex(8)}"
    tag = f"korvex-sandbox-test-base:{mark.rsplit('=', 1)[1]}"
    subprocess.run(["docker", "build", "-q", "-t", tag, "-"], input=f"FROM {base_image}\nLABEL {mark}\n",
                   capture_output=True, text=True, check=True, timeout=300,
                   env=dict(os.environ, DOCKER_BUILDKIT="0"))
    yield tag, mark
    for container in docker("ps", "-a", "-q", "--filter", f"label={mark}", check=False).stdout.split():
        docker("rm", "-f", container, check=False)
    # Without --all docker lists the images no other image is built on;
    # removing one removes the untagged images under it.
    for _ in range(10):
        images = docker("images", "-q", "--filter", f"label={mark}", check=False).stdout.split()
        if not images:
            break
        for image in images:
            docker("image", "rm", "-f", image, check=False)


@pytest.mark.parametrize("builder", ["legacy", "buildkit"])
def test_a_start_whose_build_fails_leaves_no_container_image_or_network(builder, marked_base, tmp_path,
                                                                        monkeypatch):
    base, mark = marked_base
    if builder == "buildkit":
        program = docker_with_buildkit(base)
        if program is None:
            pytest.skip("no docker program here builds with BuildKit")
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        (bin_dir / "docker").symlink_to(program)
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("DOCKER_BUILDKIT", "1")
    base_id = docker("image", "inspect", "--format", "{{.Id}}", base).stdout.strip()
    networks = set(docker("network", "ls", "-q", "--no-trunc").stdout.split())
    missing = f"korvex-no-such-package-{secrets.token_hex(4)}"

    # Twice, as a CI loop that retries does: the second start builds again.
    # The package pip cannot find fails the image's one RUN step.
    for _ in range(2):
        with pytest.raises(RuntimeError) as failed:
            sandbox_start_env("CartPole-v1", base_image=base, korvex_package=f"{missing}==9.9.9")
        message = str(failed.value)
        assert message.startswith("sandbox image build failed: docker build failed:\n"), message
        # Docker's output is shown, its colours and progress returns are not.
        assert "\x1b" not in message and "\r" not in message, repr(message)
        if builder == "legacy":
            assert f"\nERROR: No matching distribution found for {missing}==9.9.9\n" in message, message

    left = docker("ps", "-a", "-q", "--filter", f"label={mark}").stdout.split()
    assert left == [], docker("ps", "-a", "--filter", f"label={mark}").stdout
    images = docker("images", "-a", "-q", "--no-trunc", "--filter", f"label={mark}").stdout.split()
    assert images == [base_id], docker("images", "-a", "--filter", f"label={mark}").stdout
    assert set(docker("network", "ls", "-q", "--no-trunc").stdout.split()) == networks
