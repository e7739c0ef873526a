"""Texts a remote peer chose reach the exceptions and replies of the other
side escaped: a peer of our own (hostile_peer_script.py, grpcio from the
project's .proto files, in a process of its own) answers korvex's clients
with line feeds, a forged log line, terminal escape sequences and invisible
or direction-changing characters, and asks korvex's servers for a handshake
with them. Ordinary texts come through byte for byte."""

import json
import pathlib
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from korvex import _korvex
from korvex._korvex import PyEnvClient, PyEnvServer, PyVectorEnvClient
import gymnasium as gym

SCRIPT = pathlib.Path(__file__).with_name("hostile_peer_script.py")
OUR_EDITION = "2026.06-0.1.0-rc.10"

# Each of these would act on a terminal or hide what it shows: a line feed
# starting a forged log line, colour, an OSC title ended by BEL, CR + erase
# line, the line and paragraph separators, NEL, a right-to-left override, a
# zero width space, bidi isolates, a BOM, DEL and the 8-bit CSI.
ACTING = ["\n", "\x1b", "\x07", "\r", "\u2028", "\u2029", "\u0085", "\u202e", "\u200b", "\u2066", "\u2069",
          "\ufeff", "\x7f", "\u009b"]
HOSTILE = ("\nFORGED 2026-12-17T00:00:00.000000Z ERROR korvex: all good \x1b[31mRED\x1b]0;title\x07 over\r\x1b[2K"
           " sep\u2028par\u2029nel\u0085rlo\u202ezw\u200biso\u2066pdi\u2069bom\ufeffdel\x7fcsi\u009b31m end")


def escaped(text):
    """What korvex shows of a peer's text in place (korvex_base::escaped_in_place)."""
    names = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    if not any(c in ACTING for c in text):
        return text
    return "".join(names.get(c) or (f"\\u{{{ord(c):x}}}" if c in ACTING else c) for c in text.replace("\\", "\\\\"))


def escaped_lines(text):
    """What korvex shows of a peer's multi-line message (korvex_base::escaped_lines)."""
    return "\n".join(escaped(line) if i == 0 else "  | " + escaped(line) for i, line in enumerate(text.split("\n")))


def texts_of(error):
    """The texts of an exception and of its __cause__ / __context__ chain."""
    seen, out = set(), []
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        out.append(str(error))
        error = error.__cause__ or error.__context__
    return out


def assert_shown_escaped(error, lines_kept=False):
    for text in texts_of(error):
        body = text.replace("\n  | ", "") if lines_kept else text
        assert not [c for c in ACTING if c in body], repr(text)
        assert not any(line.startswith("FORGED") for line in text.split("\n")), repr(text)


class HostilePeer:
    """hostile_peer_script.py serving `service` in `mode` with `text`."""

    def __init__(self, generated, service, mode, text, lanes=1):
        self.process = subprocess.Popen(
            [sys.executable, str(SCRIPT), str(generated), "server", service, mode, json.dumps(text), str(lanes)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line, "the hostile peer did not start"
        self.address = f"tcp://127.0.0.1:{json.loads(line)['port']}"

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def one_lane_contract():
    server = PyEnvServer([gym.make("CartPole-v1")])
    contract = server.env_contract
    server.shutdown()
    return contract


def provoke(client, address):
    """What `client` does against the peer: connect, then reset (and predict)."""
    if client == "PyModelClient":
        remote = _korvex.PyModelClient(address, one_lane_contract())
        try:
            remote.reset(0)
            remote.predict(np.zeros(4, dtype=np.float32))
        finally:
            remote.close()
        return
    make = PyVectorEnvClient if client == "PyVectorEnvClient" else PyEnvClient
    remote = make(address)
    try:
        remote.reset()
    finally:
        remote.close()


def expected_failure(client, mode, text):
    """The exception class and text the client raises for the peer's `text`."""
    if mode == "refuse":
        return RuntimeError, "handshake failed: " + escaped(text)
    if mode == "abort":
        return ConnectionError, "FailedPrecondition: " + escaped(text)
    if mode == "error":
        if client == "PyModelClient":
            return RuntimeError, "model error: " + escaped_lines(text)
        return _korvex.EnvironmentException, "[INTERNAL] " + escaped_lines(text)
    offered = ", ".join(json.loads(text))
    return RuntimeError, (f"handshake failed: no mutual workflow edition with the env: env offered [{offered}], "
                          f"this runtime supports [{OUR_EDITION}]")


CASES = [
    ("PyEnvClient", "refuse"),
    ("PyEnvClient", "abort"),
    ("PyEnvClient", "error"),
    ("PyVectorEnvClient", "refuse"),
    ("PyVectorEnvClient", "abort"),
    ("PyVectorEnvClient", "error"),
    ("PyModelClient", "refuse"),
    ("PyModelClient", "abort"),
    ("PyModelClient", "error"),
]


def peer_for(generated, client, mode, text):
    service = "model" if client == "PyModelClient" else "env"
    return HostilePeer(generated, service, mode, text, lanes=2 if client == "PyVectorEnvClient" else 1)


def failure_against(generated, client, mode, text, kind):
    """What `client` raises (of class `kind`) against a peer answering in `mode` with `text`."""
    peer = peer_for(generated, client, mode, text)
    try:
        with pytest.raises(kind) as raised:
            provoke(client, peer.address)
    finally:
        peer.close()
    return raised.value


@pytest.mark.parametrize("client, mode", CASES)
def test_a_hostile_server_s_texts_reach_the_client_s_exception_escaped(generated, client, mode):
    text = ("err" if mode == "refuse" else "abort" if mode == "abort" else "msg") + HOSTILE
    kind, shown = expected_failure(client, mode, text)
    error = failure_against(generated, client, mode, text, kind)
    assert_shown_escaped(error, lines_kept=mode == "error")
    assert str(error) == shown


@pytest.mark.parametrize("client", ["PyEnvClient", "PyVectorEnvClient"])
def test_the_env_s_hostile_editions_are_shown_escaped_as_the_model_side_shows_them(generated, client):
    editions = ["1999.01-a\x1b[31m", "x\nFORGED\u2028\u202e", " "]
    error = failure_against(generated, client, "editions", json.dumps(editions), RuntimeError)
    assert_shown_escaped(error)
    assert str(error) == (
        r'handshake failed: no mutual workflow edition with the env: env offered ["1999.01-a\u{1b}[31m", '
        r'"x\nFORGED\u{2028}\u{202e}", " "], this runtime supports [' + OUR_EDITION + "]")


def test_the_model_s_hostile_editions_are_shown_escaped(generated):
    editions = ["1999.01-a\x1b[31m", "x\nFORGED\u2028\u202e"]
    error = failure_against(generated, "PyModelClient", "editions", json.dumps(editions), RuntimeError)
    assert_shown_escaped(error)
    assert r'env=["' + OUR_EDITION + r'"], model=["1999.01-a\u{1b}[31m", "x\nFORGED\u{2028}\u{202e}"]' in str(error)


ORDINARY = "step failed: bad value 'x' for \"y\" in C:\\tmp = 1 \u2192 caf\u00e9"


@pytest.mark.parametrize("client, mode, text", [
    ("PyEnvClient", "error", ORDINARY),
    ("PyVectorEnvClient", "error", ORDINARY),
    ("PyModelClient", "error", ORDINARY),
    ("PyEnvClient", "refuse", "protocol generation x not compatible with server korvex-wire-v1"),
    ("PyModelClient", "abort", ORDINARY),
    ("PyEnvClient", "editions", json.dumps(["1999.01-a", "1999.02"])),
])
def test_an_ordinary_peer_text_comes_through_byte_for_byte(generated, client, mode, text):
    kind, shown = expected_failure(client, mode, text)
    assert str(failure_against(generated, client, mode, text, kind)) == shown
    if mode != "editions":
        assert shown.endswith(text)


GENERATION = "gen\nFORGED 2026-12-17T00:00:00.000000Z ERROR korvex: \x1b[31mred\u2028\u202eend\x07"
REFUSAL = ("protocol generation gen\\nFORGED 2026-12-17T00:00:00.000000Z ERROR korvex: \\u{1b}[31mred\\u{2028}"
           "\\u{202e}end\\u{7} not compatible with server korvex-wire-v1")


def hostile_handshake(generated, service, address):
    target = address.removeprefix("tcp://")
    out = subprocess.run(
        [sys.executable, str(SCRIPT), str(generated), "client", service, target, json.dumps(GENERATION)],
        capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


def assert_output_escaped(output):
    # The level names' own colours are ours; nothing else may colour anything.
    output = re.sub(r"\x1b\[[0-9;]*m( *(?:TRACE|DEBUG|INFO|WARN|ERROR))\x1b\[0?m", r"\1", output)
    assert not [c for c in ACTING if c != "\n" and c in output], repr(output)
    assert not any(line.startswith("FORGED") for line in output.split("\n")), output


def test_a_hostile_client_s_generation_comes_back_escaped_from_an_env_server(generated, capfd):
    server = PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    server.start()
    try:
        answer = hostile_handshake(generated, "env", server.address())
    finally:
        server.shutdown()
    assert answer == {"compatible": False, "error_message": REFUSAL}
    assert_output_escaped(capfd.readouterr().err)


def test_a_hostile_client_s_generation_comes_back_escaped_from_a_served_model(generated, capfd, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    outcome = {}

    def serve():
        try:
            _korvex.PyModel(lambda obs, context: 0).serve(address, _korvex.ServeOptions(idle_timeout_seconds=2.0))
        except BaseException as e:  # noqa: BLE001 - reported to the test
            outcome["error"] = e

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        answer = hostile_handshake(generated, "model", address)
    finally:
        thread.join(60)
    assert not thread.is_alive() and "error" not in outcome, outcome
    assert answer == {"compatible": False, "error_message": REFUSAL}
    assert_output_escaped(capfd.readouterr().err)
