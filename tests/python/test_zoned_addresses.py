"""IPv6 addresses with a zone (`[::1%lo]`): servers bind them on the
interface the zone names and clients connect through them; a zone that names
no interface is refused at once, by servers and clients alike, with a text
naming the zone."""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import uuid

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import (
    PyEnvClient,
    PyEnvServer,
    PyModel,
    PyModelClient,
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
    # link-local address is reachable from its link whatever its zone, but
    # fe80::1 is on no interface here: the bind fails, and no warning speaks
    # of a server that never listened.
    assert "no token" not in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="^server error: "):
        PyModel(lean_policy).serve("tcp://[fe80::1%lo]:0", ServeOptions(idle_timeout_seconds=0.2))
    assert "takes no token" not in capfd.readouterr().err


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



# A server in a network namespace of its own, run by `ip netns exec`: argv is
# the kind, the address to serve on and the addresses a client of this
# namespace then steps through ("{port}": the port the server got). Prints
# one JSON line: the address the server reports and what each client saw, or
# the error the server was refused with; then serves until its input closes.
SERVE_IN_NAMESPACE = r"""
import json, subprocess, sys, threading, time
import gymnasium as gym
from korvex._korvex import PyEnvClient, PyEnvServer, PyModel, PyVectorEnvClient, PyVectorEnvServer, ServeOptions

kind, address, clients = sys.argv[1], sys.argv[2], sys.argv[3:]
report = {}
try:
    if kind == "model":
        outcome = {}

        def serve():
            try:
                PyModel(lambda obs, context: 0).serve(address, ServeOptions(idle_timeout_seconds=120))
            except BaseException as e:
                outcome["error"] = e

        threading.Thread(target=serve, daemon=True).start()
        port = address.rsplit(":", 1)[1]
        deadline = time.monotonic() + 60
        while "error" not in outcome and f":{port} " not in subprocess.run(
                ["ss", "-ltnH"], capture_output=True, text=True).stdout:
            assert time.monotonic() < deadline, "the model server did not listen within 60 s"
            time.sleep(0.05)
        if "error" in outcome:
            raise outcome["error"]
        report["address"] = address
    else:
        if kind == "env":
            server = PyEnvServer([gym.make("CartPole-v1")], address=address)
        else:
            server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2),
                                       address=address)
        server.start()
        report["address"] = server.address()
        port = report["address"].rsplit(":", 1)[1]
        report["clients"] = {}
        for template in clients:
            client_address = template.replace("{port}", port)
            client = (PyEnvClient if kind == "env" else PyVectorEnvClient)(client_address, request_timeout_seconds=10)
            client.reset(seeds=[1] if kind == "env" else [1, 2])
            client.step(0 if kind == "env" else [0, 1])
            client.close()
            report["clients"][client_address] = "stepped"
except Exception as e:
    report["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(report), flush=True)
sys.stdin.readline()
"""

# A plain TCP connect from a namespace: "connected" or the error's name.
CONNECT = r"""
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10).close()
    print("connected")
except OSError as e:
    print(type(e).__name__)
"""


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=60)


@pytest.fixture
def two_hosts():
    """Two network namespaces joined by a veth pair, as two hosts on one
    link: "server" (loopback up; fd00::1 on kvx0) and "peer" (fd00::2 on
    kvx1). Removed, with whatever runs in them losing its network, in every
    outcome."""
    if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("ss") is None:
        pytest.skip("network namespaces need root, iproute2's ip and ss")
    tag = uuid.uuid4().hex[:8]
    server, peer = f"kvx-server-{tag}", f"kvx-peer-{tag}"
    made = []
    try:
        for ns in (server, peer):
            added = ip("netns", "add", ns)
            if added.returncode != 0:
                pytest.skip(f"no network namespace can be made here: {added.stderr.strip()}")
            made.append(ns)
        for step in (["-n", server, "link", "set", "lo", "up"],
                     ["-n", peer, "link", "set", "lo", "up"],
                     ["-n", server, "link", "add", "kvx0", "type", "veth", "peer", "name", "kvx1", "netns", peer],
                     ["-n", server, "addr", "add", "fd00::1/64", "dev", "kvx0", "nodad"],
                     ["-n", peer, "addr", "add", "fd00::2/64", "dev", "kvx1", "nodad"],
                     ["-n", server, "link", "set", "kvx0", "up"],
                     ["-n", peer, "link", "set", "kvx1", "up"]):
            done = ip(*step)
            assert done.returncode == 0, (step, done.stderr)
        yield {"server": server, "peer": peer}
    finally:
        for ns in made:
            ip("netns", "del", ns)


@contextlib.contextmanager
def served_in(namespace, kind, address, clients=()):
    """The report of a server run in `namespace` (see SERVE_IN_NAMESPACE),
    serving while the block runs."""
    proc = subprocess.Popen(["ip", "netns", "exec", namespace, sys.executable, "-c", SERVE_IN_NAMESPACE, kind,
                             address, *clients], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line, f"the {kind} server in {namespace} ended without a report (exit {proc.wait(timeout=60)})"
        yield json.loads(line)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def connect_from(namespace, host, port):
    done = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, "-c", CONNECT, host, str(port)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def listening(namespace, port):
    """The local address column of `ss` for the listener on `port`."""
    lines = subprocess.run(["ip", "netns", "exec", namespace, "ss", "-ltnH"], capture_output=True, text=True,
                           timeout=60).stdout.splitlines()
    return [line.split()[3] for line in lines if line.split()[3].endswith(f":{port}")]


KINDS = ["env", "vector", "model"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_zone_on_an_address_that_needs_none_keeps_the_listener_on_that_interface(two_hosts, kind):
    server, peer = two_hosts["server"], two_hosts["peer"]
    # The wildcard held to loopback: reached through it, from this host
    # alone, and through no other interface, not even by this host's own
    # connect to the veth's address.
    port = 7000 if kind == "model" else 0
    with served_in(server, kind, f"tcp://[::%lo]:{port}", ["tcp://[::1]:{port}", "tcp://127.0.0.1:{port}"]) as report:
        assert "error" not in report, report
        port = int(report["address"].rsplit(":", 1)[1])
        assert report["address"] == f"tcp://[::%lo]:{port}"
        assert listening(server, port) == [f"*%lo:{port}"]
        if kind != "model":
            assert set(report["clients"].values()) == {"stepped"}, report
        assert connect_from(server, "::1", port) == "connected"
        assert connect_from(server, "fd00::1", port) == "ConnectionRefusedError"
        assert connect_from(peer, "fd00::1", port) == "ConnectionRefusedError"
    # An address of the veth, held to it: the peer reaches it.
    port = 7001 if kind == "model" else 0
    with served_in(server, kind, f"tcp://[fd00::1%kvx0]:{port}") as report:
        assert "error" not in report, report
        port = int(report["address"].rsplit(":", 1)[1])
        assert report["address"] == f"tcp://[fd00::1%kvx0]:{port}"
        assert listening(server, port) == [f"[fd00::1]%kvx0:{port}"]
        assert connect_from(peer, "fd00::1", port) == "connected"


@pytest.mark.parametrize("kind", KINDS)
def test_a_zone_naming_an_interface_without_the_address_is_refused_naming_both(two_hosts, kind):
    # fd00::1 is the veth's: bound on loopback no connection could reach it.
    with served_in(two_hosts["server"], kind, "tcp://[fd00::1%lo]:7002") as report:
        reason = "cannot listen on tcp://[fd00::1%lo]:7002 (fd00::1 is not an address of network interface lo)"
        if kind == "model":
            assert report == {"error": f"RuntimeError: server error: {reason}"}
        else:
            assert report == {"error": f"ConnectionError: failed to bind tcp listener: {reason}"}
    assert listening(two_hosts["server"], 7002) == []


def test_a_server_names_a_link_local_address_without_a_zone_as_a_client_does():
    address = "tcp://[fe80::1]:5"
    with pytest.raises(ConnectionError) as raised:
        PyEnvClient(address)
    client = str(raised.value)
    assert client == f"failed to connect to {address} (a link-local address needs a zone naming its interface)"
    said = client.removeprefix("failed to connect to ")
    with pytest.raises(ConnectionError) as raised:
        PyEnvServer([gym.make("CartPole-v1")], address=address)
    assert str(raised.value) == f"failed to bind tcp listener: cannot listen on {said}"
    with pytest.raises(ConnectionError) as raised:
        PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2), address=address)
    assert str(raised.value) == f"failed to bind tcp listener: cannot listen on {said}"
    with pytest.raises(RuntimeError) as raised:
        PyModel(lean_policy).serve(address)
    assert str(raised.value) == f"server error: cannot listen on {said}"


@pytest.mark.parametrize("host, shown", [("no-such-host.invalid", "tcp://no-such-host.invalid:5"),
                                         ("no-such\x1b[31m.invalid", '"tcp://no-such\\u{1b}[31m.invalid:5"')])
def test_a_server_names_a_host_it_cannot_resolve_as_its_address_shows(host, shown):
    address = f"tcp://{host}:5"
    with pytest.raises(ConnectionError) as raised:
        PyEnvServer([gym.make("CartPole-v1")], address=address)
    text = str(raised.value)
    assert text.startswith("failed to bind tcp listener: failed to lookup address information: "), text
    assert text.endswith(f" ({shown})"), text
    assert "\x1b" not in text
    with pytest.raises(RuntimeError) as raised:
        PyModel(lean_policy).serve(address)
    assert str(raised.value) == "server error: " + text.removeprefix("failed to bind tcp listener: ")


# Servers of one kind in a network namespace of their own, run by `ip netns
# exec`: argv is the kind and a JSON list of addresses (a NUL byte cannot
# travel in argv itself). Prints one JSON object: for each address, the
# error it was refused with, or "listening" and the address reported; then
# keeps whatever listens until its input closes.
SERVE_EACH = r"""
import json, sys, threading
import gymnasium as gym
from korvex._korvex import PyEnvServer, PyModel, PyVectorEnvServer, ServeOptions

kind, addresses = sys.argv[1], json.loads(sys.argv[2])
kept, report = [], {}
for address in addresses:
    try:
        if kind == "model":
            outcome = {}

            def serve(address=address, outcome=outcome):
                try:
                    PyModel(lambda obs, context: 0).serve(address, ServeOptions(idle_timeout_seconds=120))
                except BaseException as e:
                    outcome["error"] = e

            thread = threading.Thread(target=serve, daemon=True)
            thread.start()
            thread.join(5)
            if "error" in outcome:
                raise outcome["error"]
            report[address] = "listening"
        else:
            if kind == "env":
                server = PyEnvServer([gym.make("CartPole-v1")], address=address)
            else:
                server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2),
                                           address=address)
            server.start()
            kept.append(server)
            report[address] = "listening on " + server.address()
    except Exception as e:
        report[address] = f"{type(e).__name__}: {e}"
print(json.dumps(report), flush=True)
sys.stdin.readline()
"""


def shown_nul(text):
    return text.replace("\0", "\\0")


def assert_each_refused_and_nothing_listens(two_hosts, kind, reasons):
    """Serves `kind` at each address of `reasons` in the server's namespace:
    each bind is refused with its reason, and nothing listens there."""
    server, peer = two_hosts["server"], two_hosts["peer"]
    proc = subprocess.Popen(["ip", "netns", "exec", server, sys.executable, "-c", SERVE_EACH, kind,
                             json.dumps(list(reasons))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line, f"the {kind} servers ended without a report (exit {proc.wait(timeout=60)})"
        report = json.loads(line)
        for address, reason in reasons.items():
            if kind == "model":
                assert report[address] == f"RuntimeError: server error: {reason}", address
            else:
                assert report[address] == f"ConnectionError: failed to bind tcp listener: {reason}", address
            port = int(address.rsplit(":", 1)[1])
            assert listening(server, port) == [], address
            assert connect_from(peer, "fd00::1", port) == "ConnectionRefusedError", address
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("kind", KINDS)
def test_a_zone_holding_a_nul_byte_is_refused_naming_it_and_nothing_listens(two_hosts, kind):
    # Indexes in the server's namespace: lo is 1 there, the veth 2 or so.
    zones = ["1\0", "2\0", "9\0x", "99\0", "lo\0", "kvx0\0x"]
    addresses = {f"tcp://[::%{zone}]:{7010 + i}": zone for i, zone in enumerate(zones)}
    addresses["tcp://[fd00::1%kvx0\0]:7020"] = "kvx0\0"
    assert_each_refused_and_nothing_listens(
        two_hosts, kind,
        {address: f'no network interface is named "{shown_nul(zone)}"' for address, zone in addresses.items()})


def assert_every_client_refuses(address, expected):
    """Each client, with and without a connect timeout, refuses `address` at
    once with ConnectionError(`expected`)."""
    unstarted = PyEnvServer([gym.make("CartPole-v1")])
    contract = unstarted.env_contract
    unstarted.shutdown()
    for make in (PyEnvClient, PyVectorEnvClient, lambda a, **kw: PyModelClient(a, contract, **kw)):
        for connect_timeout in (None, 5.0):
            started = time.monotonic()
            with pytest.raises(ConnectionError) as raised:
                make(address, connect_timeout_seconds=connect_timeout)
            assert str(raised.value) == expected
            assert time.monotonic() - started < 5


@pytest.mark.parametrize("zone", ["1\0", "9\0x", "99\0", "lo\0"])
def test_every_client_refuses_a_zone_holding_a_nul_byte_naming_it(zone):
    address = f"tcp://[::%{zone}]:5"
    expected = f'failed to connect to "{shown_nul(address)}" (no network interface is named "{shown_nul(zone)}")'
    assert_every_client_refuses(address, expected)


# A model client in a network namespace: argv is the address. Prints the
# action predicted for a zero CartPole observation, or the error.
PREDICT = r"""
import sys
import gymnasium as gym
import numpy as np
from korvex._korvex import PyEnvServer, PyModelClient

unstarted = PyEnvServer([gym.make("CartPole-v1")])
contract = unstarted.env_contract
unstarted.shutdown()
try:
    client = PyModelClient(sys.argv[1], contract, connect_timeout_seconds=20, request_timeout_seconds=10)
    client.reset()
    print(client.predict(np.zeros(4, dtype=np.float32)))
    client.close()
except Exception as e:
    print(f"{type(e).__name__}: {e}")
"""


def predict_from(namespace, address):
    done = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, "-c", PREDICT, address],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("kind", KINDS)
def test_a_server_on_the_wildcard_of_another_interface_is_reached_at_the_address_it_reports(two_hosts, kind):
    server, peer = two_hosts["server"], two_hosts["peer"]
    port = 7004 if kind == "model" else 0
    with served_in(server, kind, f"tcp://[::%kvx0]:{port}", ["tcp://[::%kvx0]:{port}"]) as report:
        assert "error" not in report, report
        port = int(report["address"].rsplit(":", 1)[1])
        assert report["address"] == f"tcp://[::%kvx0]:{port}"
        assert listening(server, port) == [f"*%kvx0:{port}"]
        # A client of this host given the address reported reaches it,
        if kind == "model":
            assert predict_from(server, report["address"]) == "0"
        else:
            assert report["clients"] == {report["address"]: "stepped"}, report
        # as does a peer at the interface's address; loopback does not.
        assert connect_from(peer, "fd00::1", port) == "connected"
        assert connect_from(server, "::1", port) == "ConnectionRefusedError"


@pytest.mark.parametrize("addresses", [["fe80::ab/64"], ["10.9.0.1/24"]], ids=["link-local", "ipv4"])
def test_the_wildcard_of_an_interface_without_a_global_ipv6_address_is_reached_too(two_hosts, addresses):
    server, peer = two_hosts["server"], two_hosts["peer"]
    # A second link to the peer, whose end here has no address but these.
    steps = [["-n", server, "link", "add", "kvxd", "type", "veth", "peer", "name", "kvxe", "netns", peer],
             ["-n", server, "link", "set", "kvxd", "addrgenmode", "none"]]
    steps += [["-n", server, "addr", "add", a, "dev", "kvxd"] + (["nodad"] if ":" in a else []) for a in addresses]
    steps += [["-n", server, "link", "set", "kvxd", "up"], ["-n", peer, "link", "set", "kvxe", "up"]]
    for step in steps:
        done = ip(*step)
        assert done.returncode == 0, (step, done.stderr)
    with served_in(server, "env", "tcp://[::%kvxd]:0", ["tcp://[::%kvxd]:{port}"]) as report:
        assert "error" not in report, report
        assert report["address"].startswith("tcp://[::%kvxd]:"), report
        assert set(report["clients"].values()) == {"stepped"}, report


# A server in a network namespace whose interface is renamed while it
# listens: argv is the kind and the address. Prints the address it reports
# (JSON); after a line on its input, the address it reports then and whether
# a client given it stepped; ends when its input closes.
SERVE_ACROSS_A_RENAME = r"""
import json, sys
import gymnasium as gym
from korvex._korvex import PyEnvClient, PyEnvServer, PyVectorEnvClient, PyVectorEnvServer

kind, address = sys.argv[1], sys.argv[2]
if kind == "env":
    server = PyEnvServer([gym.make("CartPole-v1")], address=address)
else:
    server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2), address=address)
server.start()
print(json.dumps({"address": server.address()}), flush=True)
sys.stdin.readline()
report = {"address": server.address()}
try:
    client = (PyEnvClient if kind == "env" else PyVectorEnvClient)(report["address"], connect_timeout_seconds=10,
                                                                 request_timeout_seconds=10)
    client.reset(seeds=[1] if kind == "env" else [1, 2])
    client.step(0 if kind == "env" else [0, 1])
    client.close()
    report["client"] = "stepped"
except Exception as e:
    report["client"] = f"{type(e).__name__}: {e}"
print(json.dumps(report), flush=True)
sys.stdin.readline()
server.shutdown()
"""


@pytest.mark.parametrize("kind", ["env", "vector"])
@pytest.mark.parametrize("host", ["::", "fd00::1"])
def test_the_address_reported_follows_a_renamed_interface(two_hosts, kind, host):
    server = two_hosts["server"]
    proc = subprocess.Popen(["ip", "netns", "exec", server, sys.executable, "-c", SERVE_ACROSS_A_RENAME, kind,
                             f"tcp://[{host}%kvx0]:0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line, f"the {kind} server ended without a report (exit {proc.wait(timeout=60)})"
        port = int(json.loads(line)["address"].rsplit(":", 1)[1])
        assert json.loads(line) == {"address": f"tcp://[{host}%kvx0]:{port}"}
        # An interface is renamed while down, which takes its addresses away.
        for step in (["-n", server, "link", "set", "kvx0", "down"],
                     ["-n", server, "link", "set", "kvx0", "name", "kvx9"],
                     ["-n", server, "link", "set", "kvx9", "up"],
                     ["-n", server, "addr", "replace", "fd00::1/64", "dev", "kvx9", "nodad"]):
            done = ip(*step)
            assert done.returncode == 0, (step, done.stderr)
        proc.stdin.write("\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        assert line, f"the {kind} server ended without a report (exit {proc.wait(timeout=60)})"
        assert json.loads(line) == {"address": f"tcp://[{host}%kvx9]:{port}", "client": "stepped"}
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_the_no_token_warning_is_logged_once_the_model_server_listens_and_never_for_a_failed_bind(capfd):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        refused = ["tcp://[fe80::1]:5", "tcp://[fd00::1%lo]:5", "tcp://[::%nosuchif]:5",
                   f"tcp://0.0.0.0:{taken.getsockname()[1]}"]
        for address in refused:
            with pytest.raises(RuntimeError, match="^server error: "):
                PyModel(lean_policy).serve(address, ServeOptions(idle_timeout_seconds=0.2))
            assert "no token" not in capfd.readouterr().err, address
    # A server that listens is named by the port it got.
    PyModel(lean_policy).serve("tcp://0.0.0.0:0", ServeOptions(idle_timeout_seconds=0.2))
    warnings = [line for line in capfd.readouterr().err.splitlines() if "takes no token" in line]
    assert len(warnings) == 1, warnings
    bound = warnings[0].split("model server bound to ", 1)[1].split(" ", 1)[0]
    assert bound.startswith("0.0.0.0:") and int(bound.rsplit(":", 1)[1]) != 0, warnings


# Zones that name an interface only in part: the kernel reads "name:alias"
# as the interface `name`. (zone, as a text shows it)
PART_OF_A_NAME = [
    ("lo:0", "lo:0"),
    ("lo:junk", "lo:junk"),
    ("lo:\x1b[31mX", '"lo:\\u{1b}[31mX"'),
    ("lo:\xa0", '"lo:\xa0"'),
    ("lo:07\u3000", '"lo:07\u3000"'),
    ("kvx0:1", "kvx0:1"),
]


def shown_address(address, shown_zone, zone):
    """The address as a text shows it, given its zone's shown form."""
    if not shown_zone.startswith('"'):
        return address
    return '"' + address.replace(zone, shown_zone[1:-1]) + '"'


@pytest.mark.parametrize("kind", KINDS)
def test_a_zone_naming_an_interface_only_in_part_is_refused_naming_it_and_nothing_listens(two_hosts, kind):
    addresses = {f"tcp://[::%{zone}]:{7030 + i}": shown for i, (zone, shown) in enumerate(PART_OF_A_NAME)}
    addresses["tcp://[fd00::1%kvx0:1]:7040"] = "kvx0:1"
    assert_each_refused_and_nothing_listens(
        two_hosts, kind, {address: f"no network interface is named {shown}" for address, shown in addresses.items()})


@pytest.mark.parametrize("zone, shown", PART_OF_A_NAME[:5])
@pytest.mark.parametrize("host", ["::", "::1"])
def test_every_client_refuses_a_zone_naming_an_interface_only_in_part_as_the_servers_do(zone, shown, host):
    address = f"tcp://[{host}%{zone}]:5"
    expected = f"failed to connect to {shown_address(address, shown, zone)} (no network interface is named {shown})"
    assert_every_client_refuses(address, expected)


def add_link(two_hosts, name, peer_name, net):
    """A second link to the peer, its end here named `name` with {net}::1 on
    it, the peer's {net}::2; the index of `name`."""
    server, peer = two_hosts["server"], two_hosts["peer"]
    for step in (["-n", server, "link", "add", name, "type", "veth", "peer", "name", peer_name, "netns", peer],
                 ["-n", server, "addr", "add", f"{net}::1/64", "dev", name, "nodad"],
                 ["-n", peer, "addr", "add", f"{net}::2/64", "dev", peer_name, "nodad"],
                 ["-n", server, "link", "set", name, "up"],
                 ["-n", peer, "link", "set", peer_name, "up"]):
        done = ip(*step)
        assert done.returncode == 0, (step, done.stderr)
    shown = ip("-n", server, "-j", "link", "show", "dev", name)
    assert shown.returncode == 0, shown.stderr
    return json.loads(shown.stdout, strict=False)[0]["ifindex"]


@pytest.mark.parametrize("kind", KINDS)
def test_an_interface_named_by_digits_is_reported_by_its_index_and_reached_there(two_hosts, kind, capfd):
    server, peer = two_hosts["server"], two_hosts["peer"]
    index = add_link(two_hosts, "77", "kvx7", "fd01")
    # Digits are an index: "77" names the interface of index 77, here none.
    with served_in(server, kind, "tcp://[::%77]:7050") as report:
        reason = "no network interface has index 77"
        prefix = "RuntimeError: server error: " if kind == "model" else "ConnectionError: failed to bind tcp listener: "
        assert report == {"error": prefix + reason}
    port = 7051 if kind == "model" else 0
    capfd.readouterr()
    with served_in(server, kind, f"tcp://[::%{index}]:{port}", [f"tcp://[::%{index}]:{{port}}"]) as report:
        assert "error" not in report, report
        port = int(report["address"].rsplit(":", 1)[1])
        assert report["address"] == f"tcp://[::%{index}]:{port}"
        if kind == "model":
            # A served model names where it listens in its warning alone.
            assert f"model server bound to [::%{index}]:{port} takes no token" in capfd.readouterr().err
            assert predict_from(server, report["address"]) == "0"
        else:
            assert report["clients"] == {report["address"]: "stepped"}, report
        assert listening(server, port) == [f"*%77:{port}"]
        assert connect_from(peer, "fd01::1", port) == "connected"


@pytest.mark.parametrize("kind", ["env", "vector"])
def test_an_interface_whose_name_holds_a_control_byte_is_reached_at_the_address_reported(two_hosts, kind):
    server = two_hosts["server"]
    add_link(two_hosts, "k\x1bv", "kvx8", "fd02")
    with served_in(server, kind, "tcp://[::%k\x1bv]:0", ["tcp://[::%k\x1bv]:{port}"]) as report:
        assert "error" not in report, report
        port = int(report["address"].rsplit(":", 1)[1])
        assert report["address"] == f"tcp://[::%k\x1bv]:{port}"
        assert report["clients"] == {report["address"]: "stepped"}, report


# A served model takes no token: a bind any other machine may reach is
# warned of, with advice a model client can follow (it reaches TCP alone).
@needs_ipv6_lo
@pytest.mark.parametrize("address, warned", [("tcp://[::%lo]:0", False), ("index", False),
                                             ("tcp://[::]:0", True), ("tcp://0.0.0.0:0", True)],
                         ids=["lo", "lo-index", "wildcard6", "wildcard4"])
def test_a_model_held_to_loopback_is_not_warned_of_and_the_warning_offers_no_unix_socket(capfd, address, warned):
    if address == "index":
        address = f"tcp://[::%{LO_INDEX}]:0"
    PyModel(lean_policy).serve(address, ServeOptions(idle_timeout_seconds=0.2))
    warnings = [line for line in capfd.readouterr().err.splitlines() if "takes no token" in line]
    if not warned:
        assert warnings == []
        return
    assert len(warnings) == 1, warnings
    assert warnings[0].endswith("takes no token: every peer that can reach this address may drive the model; "
                                "bind 127.0.0.1 unless the network in front of it is trusted"), warnings
