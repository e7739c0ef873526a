"""What a peer sent reaches korvex's log lines cut by the same rule as its
errors, and a cut text relayed by a second peer keeps saying how much of the
first one is missing: a hostile server (hostile_peer_script.py) ends the Join
call with a long status message, and an environment's or a model's 3.9 MB
error passes through two real korvex servers before its reader sees it."""

import re
import threading

import gymnasium as gym
import numpy as np
import pytest

from korvex import _korvex
from korvex._korvex import PyEnvClient, PyEnvServer
from model_serving import connect, serve_model
from test_peer_text_bounds import SHOWN, MARGIN
from test_peer_texts import HostilePeer, one_lane_contract, provoke

# Bytes of a peer's error message an error shows (kShownMessageLimit).
SHOWN_MESSAGE = 65536
MARK = re.compile("\u2026 \\((\\d+) more bytes\\)$")


# The client's lines that name the status the server ended the call with.
STATUS_LINES = {
    "PyEnvClient": ["join stream error from env server", "env join stream returned an error status"],
    "PyModelClient": ["model join stream error from server", "model join stream returned an error status"],
}


@pytest.mark.parametrize("length", [5008, 7008])
@pytest.mark.parametrize("client", ["PyEnvClient", "PyModelClient"])
def test_a_server_s_long_status_message_is_cut_in_the_client_s_log_lines_as_in_its_error(
        generated, capfd, client, length):
    # gRPC carries a status message in a header, whose size it bounds: a
    # few kB are what a server can send there.
    message = "status " + "s" * (length - len("status "))
    shown = message[:SHOWN] + f"\u2026 ({length - SHOWN} more bytes)"
    peer = HostilePeer(generated, "model" if client == "PyModelClient" else "env", "status", message)
    try:
        with pytest.raises(ConnectionError) as raised:
            provoke(client, peer.address)
    finally:
        peer.close()
    assert str(raised.value).endswith(shown), str(raised.value)[-100:]
    lines = capfd.readouterr().err.splitlines()
    for name in STATUS_LINES[client]:
        found = [line for line in lines if name in line]
        assert found, (name, [line[:200] for line in lines])
        for line in found:
            # The message and gRPC's own account of the status (which holds
            # the message again) each cut to the bound.
            assert len(line.encode()) < 2 * (SHOWN + 40) + MARGIN, (name, len(line))
            assert f'message="{shown}"' in line, line[-300:]
    assert all(len(line.encode()) < 2 * (SHOWN + 40) + MARGIN for line in lines), max(map(len, lines))


# An environment's or a model's error of 3.9 MB in three-byte characters.
UNIT = "\u20ac"
TIMES = 1_300_003


def assert_counts_what_the_reader_misses(text):
    """`text` shows the start of the original error and ends in the mark; the
    mark counts every byte of the original not shown. Nothing but the
    original is left out: the relays' own words come before it."""
    assert len(text.encode()) < SHOWN_MESSAGE + 200, len(text)
    mark = MARK.search(text)
    assert mark, text[-100:]
    shown = text.count(UNIT)
    assert shown > 20_000, shown
    assert int(mark.group(1)) == 3 * (TIMES - shown), (mark.group(0), shown)


class Failing(gym.Env):
    """An environment whose reset raises its long error."""

    observation_space = gym.spaces.Discrete(3)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        raise ValueError(UNIT * TIMES)

    def step(self, action):
        raise ValueError(UNIT * TIMES)


class Relaying(gym.Env):
    """An environment that is another served environment: its reset is that
    one's, its errors too."""

    observation_space = gym.spaces.Discrete(3)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, address):
        self.remote = PyEnvClient(address)

    def reset(self, *, seed=None, options=None):
        return self.remote.reset()

    def step(self, action):
        return self.remote.step(action)

    def close(self):
        # The test closes the client before the servers go; the outer
        # server's close at its shutdown then has nothing left to do.
        if self.remote is not None:
            self.remote.close()
            self.remote = None


def test_an_env_error_relayed_by_two_env_servers_still_counts_what_was_cut_of_it(started_servers):
    inner = started_servers(PyEnvServer([Failing()], "tcp://127.0.0.1:0"))
    relaying = Relaying(inner.address())
    outer = started_servers(PyEnvServer([relaying], "tcp://127.0.0.1:0"))
    client = PyEnvClient(outer.address())
    try:
        with pytest.raises(_korvex.EnvironmentException) as raised:
            client.reset()
    finally:
        client.close()
        relaying.close()
    text = str(raised.value)
    # The relay's own error, with the first client's inside it.
    assert text.count("[INTERNAL]") == 2, text[:300]
    assert_counts_what_the_reader_misses(text)


def test_a_model_error_relayed_by_two_served_models_still_counts_what_was_cut_of_it(free_tcp_port):
    contract = one_lane_contract()

    def failing(obs, context):
        raise ValueError(UNIT * TIMES)

    inner_address = f"tcp://127.0.0.1:{free_tcp_port()}"
    inner = serve_model(_korvex.PyModel(failing), inner_address)
    remote = {}
    lock = threading.Lock()

    def relaying(obs, context):
        # The served model is another served model: its action is that
        # one's, its errors too.
        with lock:
            if "client" not in remote:
                remote["client"] = connect(inner_address, contract, inner)
                remote["client"].reset(0)
            return remote["client"].predict(obs)

    outer_address = f"tcp://127.0.0.1:{free_tcp_port()}"
    outer = serve_model(_korvex.PyModel(relaying), outer_address)
    client = connect(outer_address, contract, outer)
    try:
        client.reset(0)
        with pytest.raises(RuntimeError) as raised:
            client.predict(np.zeros(4, dtype=np.float32))
    finally:
        client.close()
        if "client" in remote:
            remote["client"].close()
        for thread, _ in (outer, inner):
            thread.join(60)
    text = str(raised.value)
    assert text.count("model error: ") == 2, text[:300]
    assert_counts_what_the_reader_misses(text)
