import io
import json
import os
import select
import signal
import socket
import sys
import threading
import time

import pytest

from korvex import _korvex
from platform_stand_in import StandInPlatform, cli_env, sign_in, start_cli


def run(args, monkeypatch, stdout=None, stderr=None):
    out = stdout or io.StringIO()
    err = stderr or io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    return _korvex.run_cli(args), out, err


def test_version_goes_to_stdout_without_colour(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    status, out, err = run(["version"], monkeypatch)
    assert status == 0
    assert out.getvalue().startswith("Korvex CLI\n  Version       0.1.0-rc.10\n")
    assert "\x1b" not in out.getvalue()
    assert err.getvalue() == ""
    status, out, _ = run(["--version"], monkeypatch)
    assert (status, out.getvalue()) == (0, "korvex 0.1.0-rc.10\n")


def test_no_arguments_is_a_usage_error_on_stderr(monkeypatch):
    status, out, err = run([], monkeypatch)
    assert status == 2
    assert out.getvalue() == ""
    assert "whoami" in err.getvalue() and "viewtest" not in err.getvalue()


def test_args_must_be_a_sequence_of_str():
    with pytest.raises(TypeError):
        _korvex.run_cli("version")
    with pytest.raises(TypeError):
        _korvex.run_cli(["version", 1])


def test_a_failing_stderr_raises_runtime_error(monkeypatch):
    class Broken(io.StringIO):
        def write(self, text):
            raise OSError("disk on fire")

    with pytest.raises(RuntimeError, match="OSError: disk on fire"):
        run(["bogus"], monkeypatch, stderr=Broken())


def test_console_entry_exits_with_the_status(monkeypatch):
    from korvex import cli

    monkeypatch.setattr(sys, "argv", ["korvex", "--help"])
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    with pytest.raises(SystemExit) as done:
        cli.main()
    assert done.value.code == 0


# ---- against a stand-in platform, in child processes as a user runs them


@pytest.fixture
def platform():
    p = StandInPlatform()
    yield p
    p.close()


def read_until(stream, text, timeout=30.0):
    """What `stream` (a child's pipe) gave until `text` appeared in it."""
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no {text!r} in {seen!r}"
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            assert chunk, f"the stream ended before {text!r}: {seen!r}"
            seen += chunk
    return seen


def files_of(config_home):
    folder = config_home / "korvex"
    return {p.name: (p.read_bytes(), p.stat().st_mode & 0o777) for p in folder.iterdir() if p.suffix != ".lock"}


@pytest.mark.parametrize("args, shown", [
    (["eval", "wait", "eval_1"], "running  0/10 episodes"),
    (["eval", "submit", "--wait", "{request}"], "running  0/10 episodes"),
    (["login"], "Waiting for approval"),
])
def test_ctrl_c_ends_a_long_wait_at_once_with_status_130(platform, tmp_path, args, shown):
    sign_in(tmp_path, platform.url)
    request = tmp_path / "request.json"
    request.write_text('{"env": "CartPole-v1"}')
    child = start_cli([a.format(request=request) for a in args], cli_env(tmp_path))
    try:
        read_until(child.stdout, shown)
        time.sleep(0.3)  # well inside the wait now
        before = files_of(tmp_path)
        start = time.monotonic()
        child.send_signal(signal.SIGINT)
        status = child.wait(timeout=10)
        took = time.monotonic() - start
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    err = child.stderr.read().decode()
    assert status == 130
    assert took < 1.0
    assert "Traceback" not in err and "Error:" not in err
    assert files_of(tmp_path) == before


def test_concurrent_commands_renewing_one_session_all_succeed(tmp_path):
    # Each refresh token works once, and renewals are slow enough to overlap.
    platform = StandInPlatform(refresh_delay=0.3)
    try:
        sign_in(tmp_path, platform.url)
        env = cli_env(tmp_path)
        children = [start_cli(["eval", "get", f"eval_{i}"], env) for i in range(4)]
        results = [(c.wait(timeout=60), c.stdout.read().decode(), c.stderr.read().decode()) for c in children]
    finally:
        platform.close()
    for i, (status, out, err) in enumerate(results):
        assert (status, err) == (0, ""), out
        assert f'"id": "eval_{i}"' in out
    assert platform.rejected_refreshes == 0
    # The stored session is the newest one, so the next command works too.
    stored = json.loads((tmp_path / "korvex" / "credentials.json").read_text())
    assert stored["work"]["refresh_token"] == platform.valid_refresh


def test_a_word_that_is_not_utf8_is_a_usage_error(tmp_path):
    child = start_cli([b"eval", b"get", b"caf\xe9"], cli_env(tmp_path))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 2
    assert out == b""
    assert b"UTF-8" in err and b"Traceback" not in err


def test_a_surrogate_escaped_word_is_a_usage_error_in_process(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    status, out, err = run(["eval", "get", "caf\udce9"], monkeypatch)
    assert status == 2
    assert "UTF-8" in err.getvalue()
    status, _, _ = run(["eval", "get", "\ud800"], monkeypatch)
    assert status == 2


class ConnectionRecorder:
    """A listener that counts the connections made to it (a proxy nobody should use)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.connections = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def test_login_with_no_platform_configured_fails_and_sends_nothing(tmp_path):
    proxy = ConnectionRecorder()
    try:
        address = f"http://127.0.0.1:{proxy.sock.getsockname()[1]}"
        # Any request curl made would go through this proxy.
        env = cli_env(tmp_path, http_proxy=address, https_proxy=address, HTTPS_PROXY=address, ALL_PROXY=address)
        child = start_cli(["login"], env)
        out, err = child.communicate(timeout=60)
    finally:
        proxy.close()
    assert child.returncode == 1
    assert out == b""
    assert err.decode() == (
        'Error: profile "default" has no platform; run `korvex login --platform <url>` or set KORVEX_PLATFORM_URL\n'
    )
    assert proxy.connections == 0
    assert not (tmp_path / "korvex" / "config.toml").exists()


def test_login_help_names_no_hosted_platform(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    status, out, _ = run(["login", "--help"], monkeypatch)
    assert status == 0
    text = out.getvalue()
    assert "--platform" in text and "KORVEX_PLATFORM_URL" in text
    assert "hosted" not in text and "korvex.ai" not in text
