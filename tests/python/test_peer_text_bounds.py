"""A peer's long texts reach korvex's log lines and errors cut to a bound,
with a mark saying how much was left out, and a handshake answer that is not
a message is told as such: the peers of test_peer_texts.py (grpcio, a process
of their own) send megabytes where a name, an id or a refusal goes, or bytes
that are not UTF-8 in a string field of the handshake's answer."""

import json
import re
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

from korvex import _korvex
from korvex._korvex import PyEnvClient, PyEnvServer
from model_serving import serve_model
from test_peer_texts import SCRIPT, HostilePeer, one_lane_contract

# Bytes of a peer's text a log line or an error shows (kShownTextLimit).
SHOWN = 1000
# The unit the long texts repeat: three bytes, so that the cut falls inside
# the 334th, which is left out whole.
UNIT = "\u20ac"
KEPT = UNIT * 333
# What is left of a line when a peer's text is cut: our own words, the
# timestamp and the other fields.
MARGIN = 2000


def long_text(times):
    """UNIT `times` times: a text too long for a command line, as the script takes it."""
    return {"text": UNIT, "times": times}


def shown_of(times):
    """What korvex shows of long_text(times): the whole characters of its
    first SHOWN bytes and the mark counting every byte left out."""
    return KEPT + f"\u2026 ({3 * times - 999} more bytes)"


def open_client(client, address):
    if client == "PyModelClient":
        remote = _korvex.PyModelClient(address, one_lane_contract())
        try:
            remote.reset(0)
            remote.predict(np.zeros(4, dtype=np.float32))
        finally:
            remote.close()
        return
    remote = PyEnvClient(address)
    try:
        remote.reset()
    finally:
        remote.close()


def raised_against(generated, client, mode, text, kind):
    service = "model" if client == "PyModelClient" else "env"
    peer = HostilePeer(generated, service, mode, text)
    try:
        with pytest.raises(kind) as raised:
            open_client(client, peer.address)
    finally:
        peer.close()
    return raised.value


@pytest.mark.parametrize("client", ["PyEnvClient", "PyModelClient"])
def test_a_hostile_server_s_long_refusal_is_cut_in_the_client_s_error(generated, client):
    error = raised_against(generated, client, "refuse", long_text(350_000), RuntimeError)
    text = str(error)
    assert len(text.encode()) < SHOWN + 200, len(text)
    assert text == "handshake failed: " + shown_of(350_000), text[-80:]


@pytest.mark.parametrize("client", ["PyEnvClient", "PyModelClient"])
def test_a_hostile_server_s_long_error_message_is_cut_at_the_message_bound(generated, client):
    # An error message may carry the other side's whole traceback: its bound
    # (kShownMessageLimit, 65536 bytes) is wider, but a bound all the same.
    kind = RuntimeError if client == "PyModelClient" else _korvex.EnvironmentException
    text = str(raised_against(generated, client, "error", long_text(350_000), kind))
    assert len(text.encode()) < 65536 + 200, len(text)
    assert text.endswith(UNIT * 21845 + f"\u2026 ({3 * 350_000 - 65535} more bytes)"), text[-80:]


@pytest.mark.parametrize("client", ["PyEnvClient", "PyModelClient"])
def test_a_hostile_server_s_long_request_id_is_cut_in_the_client_s_log(generated, client, capfd):
    text = long_text(350_000)
    raised_against(generated, client, "stale", text,
                   RuntimeError if client == "PyModelClient" else _korvex.EnvironmentException)
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if "discarding" in line]
    assert lines, err[-2000:]
    for line in lines:
        assert len(line.encode()) < SHOWN + MARGIN, len(line)
        assert shown_of(350_000) in line, line[-200:]


def hostile_handshake(generated, service, address, text):
    out = subprocess.run(
        [sys.executable, str(SCRIPT), str(generated), "client", service, address.removeprefix("tcp://"),
         json.dumps(text), "everywhere"],
        capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


def test_a_hostile_client_s_long_handshake_texts_are_cut_in_the_env_server_s_log_and_answer(generated, capfd):
    # 3.6 MB: the component, the version, the generation and an edition of
    # 900 kB each, in one handshake (gRPC's 4 MB message limit).
    text = long_text(300_000)
    server = PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    server.start()
    try:
        answer = hostile_handshake(generated, "env", server.address(), text)
    finally:
        server.shutdown()
    shown = shown_of(300_000)
    assert answer["compatible"] is False
    assert answer["error_message"] == f"protocol generation {shown} not compatible with server korvex-wire-v1"
    lines = [line for line in capfd.readouterr().err.splitlines() if "Handshake from" in line]
    assert len(lines) == 1
    line = lines[0]
    # Each of the six places shows its own cut copy.
    assert len(line.encode()) < 6 * (SHOWN + 100) + MARGIN, len(line)
    assert line.count(shown) == 6, line


def test_a_hostile_client_s_long_handshake_texts_are_cut_in_a_served_model_s_answer(generated, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    thread, outcome = serve_model(_korvex.PyModel(lambda obs, context: 0), address)
    try:
        answer = hostile_handshake(generated, "model", address, long_text(300_000))
    finally:
        thread.join(60)
    assert not thread.is_alive() and "error" not in outcome, outcome
    shown = shown_of(300_000)
    assert answer["error_message"] == f"protocol generation {shown} not compatible with server korvex-wire-v1"


@pytest.mark.parametrize("client, service", [("PyEnvClient", "env"), ("PyModelClient", "model")])
def test_a_handshake_answer_that_is_not_utf_8_is_told_as_undecodable(generated, client, service):
    error = raised_against(generated, client, "undecodable", "", ConnectionError)
    text = str(error)
    assert re.search(rf"{service} server sent a reply that could not be decoded \(\d+ bytes\)", text), text
    assert "No message returned" not in text
