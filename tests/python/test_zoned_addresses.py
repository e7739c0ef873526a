"""IPv6 addresses with a zone (`[::1%lo]`): servers bind them on the
interface the zone names and clients connect through them; a zone that names
no interface is refused at once, by servers and clients alike, with a text
naming the zone."""

import socket
import time

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import (
    PyEnvClient,
    PyEnvServer,
    PyModel,
    PyVectorEnvClient,
    PyVectorEnvServer,
    ServeOptions,
)
from model_serving import connect, serve_model


def ipv6_loopback_index():
    """The index of the interface `lo` when ::1 can be bound on it, else None."""
    if not socket.has_ipv6:
        return None
    try:
        index = socket.if_nametoindex("lo")
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0, 0, index))
    except OSError:
        return None
    return index


LO_INDEX = ipv6_loopback_index()
needs_ipv6_lo = pytest.mark.skipif(LO_INDEX is None, reason="no IPv6 on the loopback interface lo")


def free_ipv6_port():
    """A port on ::1 nothing listened on a moment ago, for PyModel.serve,
    which does not report the port it got."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::1", 0))
        return s.getsockname()[1]


def lean_policy(obs, context):
    return 0


@needs_ipv6_lo
@pytest.mark.parametrize("zone", ["lo", "index"])
@pytest.mark.parametrize("kind", ["single", "vector"])
def test_a_server_serves_on_a_zoned_loopback_address_and_a_client_steps_through_it(started_servers, capfd, zone,
                                                                                   kind):
    zone = str(LO_INDEX) if zone == "index" else zone
    if kind == "single":
        server = PyEnvServer([gym.make("CartPole-v1")], address=f"tcp://[::1%{zone}]:0")
    else:
        server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2),
                                   address=f"tcp://[::1%{zone}]:0")
    started_servers(server)
    # Loopback needs no zone: the address reported is the plain one, and
    # reaches the server as well as the zoned one does.
    assert server.address().startswith("tcp://[::1]:"), server.address()
    port = int(server.address().rsplit(":", 1)[1])
    assert port != 0
    for address in (f"tcp://[::1%{zone}]:{port}", server.address()):
        if kind == "single":
            client = PyEnvClient(address, request_timeout_seconds=10)
            client.reset(seeds=[1])
            obs, reward, terminated, truncated, info = client.step(0)
            assert np.asarray(obs).shape == (4,) and reward == 1.0
        else:
            client = PyVectorEnvClient(address, request_timeout_seconds=10)
            client.reset(seeds=[1, 2])
            obs, rewards, terminated, truncated, info = client.step([0, 1])
            assert np.asarray(obs).shape == (2, 4) and np.asarray(rewards).tolist() == [1.0, 1.0]
        client.close()
    assert f"EnvService serving on {server.address()}" in capfd.readouterr().err


@needs_ipv6_lo
def test_a_model_serves_on_a_zoned_loopback_address_without_the_warning_for_routable_ones(capfd):
    port = free_ipv6_port()
    address = f"tcp://[::1%lo]:{port}"
    unstarted = PyEnvServer([gym.make("CartPole-v1")])
    contract = unstarted.env_contract
    unstarted.shutdown()
    model = PyModel(lambda obs, context: 1)
    thread, outcome = serve_model(model, address)
    try:
        client = connect(address, contract, (thread, outcome), request_timeout_seconds=10)
        client.reset()
        assert client.predict(np.zeros(4, dtype=np.float32)) == 1
        client.close()
    finally:
        thread.join(timeout=15)
    assert not thread.is_alive() and "error" not in outcome, outcome
    # ::1 is loopback whatever its zone: no peer elsewhere reaches it. A
    # link-local address is reachable from its link whatever its zone (fe80::1
    # is on no interface here: the bind fails after the warning).
    assert "no token" not in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="^server error: "):
        PyModel(lean_policy).serve("tcp://[fe80::1%lo]:0", ServeOptions(idle_timeout_seconds=0.2))
    assert "takes no token" in capfd.readouterr().err


NO_SUCH_ZONE = [
    ("nosuchif", "no network interface is named nosuchif"),
    ("4294967295", "no network interface has index 4294967295"),
    ("a b", 'no network interface is named "a b"'),
    ("\u202e", 'no network interface is named "\\u{202e}"'),
]


@pytest.mark.parametrize("zone, reason", NO_SUCH_ZONE)
def test_a_zone_naming_no_interface_is_refused_at_once_by_servers_and_clients_naming_the_zone(capfd, zone,
                                                                                             reason):
    address = f"tcp://[::1%{zone}]:5"
    shown = address if zone.isalnum() else '"' + address.replace("\u202e", "\\u{202e}") + '"'
    started = time.monotonic()
    with pytest.raises(ConnectionError) as raised:
        PyEnvServer([gym.make("CartPole-v1")], address=address)
    assert str(raised.value) == f"failed to bind tcp listener: {reason}"
    with pytest.raises(ConnectionError) as raised:
        PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2), address=address)
    assert str(raised.value) == f"failed to bind tcp listener: {reason}"
    closed = []
    with pytest.raises(RuntimeError) as raised:
        PyModel(lean_policy, on_close=lambda: closed.append(True)).serve(address)
    assert str(raised.value) == f"server error: {reason}"
    assert closed == []
    for connect_timeout in (None, 5.0):
        with pytest.raises(ConnectionError) as raised:
            PyEnvClient(address, connect_timeout_seconds=connect_timeout)
        assert str(raised.value) == f"failed to connect to {shown} ({reason})"
    assert time.monotonic() - started < 5
    assert "no token" not in capfd.readouterr().err

