"""The process-wide peer-info override: what Python installs is what every
later handshake of the process sends."""

import os
import subprocess
import sys
import textwrap

import pytest

from korvex import _korvex

# The override lasts for the rest of a process, so each scenario runs in a
# process of its own; the server's handshake log line names the peer's
# component and package version.
SCENARIO = textwrap.dedent(
    """
    import gymnasium as gym
    from korvex import _korvex

    def handshake():
        server = _korvex.PyEnvServer(gym.make("CartPole-v1"))
        server.start()
        try:
            _korvex.PyEnvClient(server.address(), connect_timeout_seconds=10).close()
        finally:
            server.shutdown()

    handshake()
    _korvex._set_python_peer_info(language="python", package_version="9.8.7-override",
                                  framework_versions={"gymnasium": gym.__version__})
    handshake()
    _korvex._set_python_peer_info(os="plan9")
    handshake()
    """
)


def handshake_lines():
    proc = subprocess.run(
        [sys.executable, "-c", SCENARIO],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "SPDLOG_LEVEL": "info", "NO_COLOR": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    return [line for line in proc.stderr.splitlines() if "Handshake from " in line]


def test_override_reaches_the_servers_handshake_log_and_is_replaced_whole():
    lines = handshake_lines()
    assert len(lines) == 3, lines
    detected = f"Handshake from korvex-env v{_korvex.__version__} "
    assert detected in lines[0]
    assert "Handshake from korvex-env v9.8.7-override " in lines[1]
    # A later call replaces the override as a whole: the version falls back.
    assert detected in lines[2]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"language": 3},
        {"os_version": b"6.1"},
        {"framework_versions": ["gymnasium"]},
        {"framework_versions": {"gymnasium": 1}},
        {"framework_versions": {1: "x"}},
    ],
)
def test_wrong_argument_types_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        _korvex._set_python_peer_info(**kwargs)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        _korvex._set_python_peer_info("python")
    with pytest.raises(TypeError):
        _korvex._set_python_peer_info(langauge="python")


def test_docstring_describes_the_override():
    assert "Install the process-wide handshake" in _korvex._set_python_peer_info.__doc__
