"""What the real-container tests need from the machine: a running Docker
daemon (started here when none runs), the Debian base image made by
scripts/sandbox-base-image.sh, and the release wheel for its Python that
`make wheel` left in python/korvex/dist."""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
WHEEL_DIR = REPO / "python" / "korvex" / "dist"


def missing(reason):
    """CI runs these tests for real: there a missing piece is a failure, elsewhere a skip."""
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def docker(*args, check=True, timeout=600, **kwargs):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check, timeout=timeout, **kwargs)


def daemon_answers():
    try:
        return docker("info", check=False, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class Daemon:
    """The Docker daemon for a test session: the one that runs, or one started
    here (as root) and stopped again at the end."""

    def __init__(self, log_path):
        self.proc = None
        self.log_path = log_path

    def ensure(self):
        if shutil.which("docker") is None:
            missing("no docker program; scripts/install-deps.sh installs docker.io")
        if daemon_answers():
            return
        dockerd = shutil.which("dockerd") or "/usr/sbin/dockerd"
        if os.geteuid() != 0 or not os.path.exists(dockerd):
            missing("no Docker daemon runs and this user cannot start one")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([dockerd], stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"dockerd exited with {self.proc.returncode}:\n{Path(self.log_path).read_text()[-4000:]}")
            if daemon_answers():
                return
            time.sleep(0.5)
        self.stop()
        pytest.fail(f"dockerd did not answer within 60 seconds:\n{Path(self.log_path).read_text()[-4000:]}")

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def base_image():
    """The tag of the Debian 12 base image; made on first use, then reused."""
    result = subprocess.run([str(REPO / "scripts" / "sandbox-base-image.sh")], capture_output=True, text=True,
                            timeout=1800)
    if result.returncode != 0:
        pytest.fail(f"making the base image failed:\n{result.stderr[-4000:]}")
    return result.stdout.strip().splitlines()[-1]


def fits(wheel_name, python):
    """Whether a wheel serves that (major, minor) Python: its own version's
    build, or a stable-ABI one from that version or an older one."""
    py_tag, abi_tag = wheel_name.split("-")[-3:-1]
    version = (int(py_tag[2]), int(py_tag[3:]))
    return (abi_tag == py_tag and version == python) or (abi_tag == "abi3" and version <= python)


def release_wheel(base_image):
    """The release wheel `make wheel` made for the base image's Python, which
    its tag names (debian12-python3.11)."""
    match = re.search(r"python(\d+)\.(\d+)", base_image)
    assert match, f"the base image's tag names no Python: {base_image}"
    python = (int(match.group(1)), int(match.group(2)))
    names = sorted(path.name for path in WHEEL_DIR.glob("korvex-*-manylinux*_x86_64.whl"))
    wheels = [WHEEL_DIR / name for name in names if fits(name, python)]
    if not wheels:
        missing(f"no release wheel for Python {python[0]}.{python[1]} in {WHEEL_DIR} (there: {names}); "
                "run `make wheel`")
    return wheels[0]
