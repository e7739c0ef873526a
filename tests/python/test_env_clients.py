"""Remote environments stepped from Python: PyEnvClient and PyVectorEnvClient
against real Gymnasium environments served by PyEnvServer over TCP and Unix
sockets, with their timeouts, Ctrl-C handling, one-call-at-a-time rule, info
additions and rendered frames."""

import math
import os
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import gymnasium as gym
import numpy as np
import pytest

import _korvex_testing
from korvex import _korvex
from korvex._korvex import PyEnvClient, PyEnvServer, PyVectorEnvClient


class SlowEnv(gym.Env):
    """Discrete(2) actions; action 1 makes the step take `delay` seconds."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, delay=3.0, episode_length=1000, info=None):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, shape=(2,), dtype=np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.delay = delay
        self.episode_length = episode_length
        self.extra_info = dict(info or {})
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return np.zeros(2, dtype=np.float32), {}

    def step(self, action):
        if int(action) == 1:
            time.sleep(self.delay)
        self.t += 1
        done = self.t >= self.episode_length
        return np.full(2, 0.5, dtype=np.float32), 1.0, done, False, dict(self.extra_info)


class FrameEnv(gym.Env):
    """Renders a fixed frame of the configured kind (or None)."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, frame):
        self.render_mode = "rgb_array"
        self.observation_space = gym.spaces.Discrete(3)
        self.action_space = gym.spaces.Discrete(2)
        self.frame = frame

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return 0, {}

    def step(self, action):
        return 1, 0.0, False, False, {}

    def render(self):
        return self.frame


@pytest.fixture
def servers(started_servers):
    def start(envs, address=None, **kwargs):
        return started_servers(PyEnvServer(envs, address=address, **kwargs))

    return start


@pytest.fixture(params=["tcp", "unix"])
def address(request, tmp_path):
    if request.param == "tcp":
        return None
    return "unix://" + str(tmp_path / "env.sock")


# ---------------------------------------------------------------- round trips


def test_single_client_round_trip(servers, address):
    server = servers(gym.make("CartPole-v1"), address)
    client = PyEnvClient(server.address(), connect_timeout_seconds=10)
    assert client.address() == server.address()

    contract = client.handshake()
    assert contract.id == "CartPole-v1"
    assert contract.num_envs == 1
    assert isinstance(client.observation_space(), gym.spaces.Box)
    assert client.observation_space().shape == (4,)
    assert client.action_space() == gym.spaces.Discrete(2)
    assert client.observation_space() is not client.observation_space()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", client.env_id())

    obs, info = client.reset(seeds=[3])
    expected, _ = gym.make("CartPole-v1").reset(seed=3)
    assert isinstance(obs, _korvex.Tensor)
    np.testing.assert_array_equal(np.asarray(obs), expected)
    assert len(info["episode_ids"]) == 1
    reset_episode = info["episode_ids"][0]

    obs, reward, terminated, truncated, info = client.step(1)
    assert np.asarray(obs).shape == (4,)
    assert (reward, terminated, truncated) == (1.0, False, False)
    assert type(reward) is float and type(terminated) is bool
    assert info["episode_ids"] == [reset_episode]
    assert "completed_episodes" not in info

    client.close()
    with pytest.raises(ConnectionError):
        client.step(0)
    with pytest.raises(ConnectionError):
        client.close()
    # Accessors keep working after the session ended.
    assert client.handshake().id == "CartPole-v1"


def test_vector_client_round_trip_and_completed_episodes(servers, address):
    # Each lane restarts itself on the step after an episode ends.
    lanes = [gym.wrappers.Autoreset(gym.make("CartPole-v1")) for _ in range(4)]
    server = servers(lanes, address)
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
    assert client.num_envs() == 4

    obs, info = client.reset(seeds=[0, 1, 2, 3])
    assert np.asarray(obs).shape == (4, 4)
    assert len(set(info["episode_ids"])) == 4
    assert "completed_episodes" not in info

    # Pushing right only ends every CartPole episode within a few dozen steps.
    finished = np.zeros(4, dtype=bool)
    total_completed = 0
    saw_quiet_step = False
    for _ in range(200):
        obs, rewards, terminated, truncated, info = client.step(np.ones(4, dtype=np.int64))
        assert np.asarray(obs).shape == (4, 4)
        assert isinstance(rewards, _korvex.Tensor)
        assert np.asarray(rewards).dtype == np.float64 and np.asarray(rewards).shape == (4,)
        assert np.asarray(terminated).dtype == np.bool_ and np.asarray(truncated).shape == (4,)
        assert len(info["episode_ids"]) == 4
        done = np.asarray(terminated) | np.asarray(truncated)
        assert info["completed_episodes"] == int(done.sum())
        saw_quiet_step |= info["completed_episodes"] == 0
        total_completed += info["completed_episodes"]
        finished |= done
        if finished.all():
            break
    assert finished.all() and saw_quiet_step
    assert total_completed >= 4

    with pytest.raises(ValueError):
        client.step([0, 1, 0])  # one action short
    client.step([0, 1, 0, 1])
    client.close()


class Overlapping(SlowEnv):
    """SlowEnv that counts how many lanes are inside step at once."""

    lock = threading.Lock()
    active = 0
    most = 0

    def step(self, action):
        cls = Overlapping
        with cls.lock:
            cls.active += 1
            cls.most = max(cls.most, cls.active)
        try:
            return super().step(action)
        finally:
            with cls.lock:
                cls.active -= 1


def test_lanes_whose_steps_let_the_interpreter_lock_go_step_side_by_side(servers):
    # time.sleep lets the lock go for the whole step, as a native simulation
    # does: every lane of the request is inside its step at the same moment.
    server = servers([Overlapping(delay=0.5) for _ in range(4)])
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=30)
    client.reset(seeds=[0, 1, 2, 3])
    Overlapping.most = 0
    client.step(np.ones(4, dtype=np.int64))
    assert Overlapping.most == 4
    client.close()


def test_single_client_marks_completed_episode_only_when_it_ends(servers):
    server = servers(SlowEnv(episode_length=2))
    client = PyEnvClient(server.address())
    client.reset()
    *_, info = client.step(0)
    assert "completed_episodes" not in info
    _, _, terminated, _, info = client.step(0)
    assert terminated is True
    assert info["completed_episodes"] == 1
    client.close()


def test_info_keys_from_the_environment_are_kept(servers):
    env = SlowEnv(episode_length=1, info={"episode_ids": ["mine"], "completed_episodes": 7})
    server = servers(env)
    client = PyEnvClient(server.address())
    client.reset()
    *_, info = client.step(0)
    assert info["episode_ids"] == ["mine"]
    assert info["completed_episodes"] == 7
    client.close()


def test_lane_count_must_match_the_client_kind(servers):
    many = servers([gym.make("CartPole-v1") for _ in range(4)])
    with pytest.raises(ValueError) as err:
        PyEnvClient(many.address().removeprefix("tcp://"))
    assert str(err.value) == f'Endpoint "{many.address()}" serves 4 environments. Use RemoteVectorEnv instead.'

    one = servers(gym.make("CartPole-v1"))
    with pytest.raises(ValueError, match=r"^RemoteVectorEnv requires an endpoint with num_envs >= 2$"):
        PyVectorEnvClient(one.address())


def test_reset_arguments(servers):
    server = servers(gym.make("CartPole-v1"))
    client = PyEnvClient(server.address())
    obs, _ = client.reset(seeds=None, options={"note": "x"})
    assert np.asarray(obs).shape == (4,)
    with pytest.raises(TypeError) as err:
        client.reset(seeds="42")
    assert "seeds" in " ".join(getattr(err.value, "__notes__", [])) + str(err.value)
    with pytest.raises(OverflowError):
        client.render(-1)
    client.close()


# ---------------------------------------------------------------- timeouts


@pytest.mark.parametrize("bad", [-1.0, math.nan, math.inf, 2.0**64])
def test_bad_timeout_values_name_their_argument(servers, bad):
    server = servers(SlowEnv())
    for kwargs, name in (
        ({"connect_timeout_seconds": bad}, "connect_timeout_seconds"),
        ({"request_timeout_seconds": bad}, "request_timeout_seconds"),
    ):
        with pytest.raises(ValueError) as err:
            PyEnvClient(server.address(), **kwargs)
        assert str(err.value) == f"{name}, must be a non-negative finite float or None"
    client = PyEnvClient(server.address())
    with pytest.raises(ValueError, match=r"^timeout_seconds, must be a non-negative finite float or None$"):
        client.step(0, timeout_seconds=bad)
    with pytest.raises(TypeError):
        client.step(0, timeout_seconds="soon")
    client.close()


def test_call_timeout_text_and_client_stays_usable(servers):
    server = servers(SlowEnv(delay=1.0))
    client = PyEnvClient(server.address(), request_timeout_seconds=10)
    client.reset()
    start = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.250s$"):
        client.step(1, timeout_seconds=0.25)
    assert time.monotonic() - start < 0.9
    # The abandoned request left nothing waiting for its reply.
    assert _korvex_testing.env_client_pending_replies(client) == 0
    # The endpoint finishes the abandoned step first; the next call waits for it.
    *_, info = client.step(0)
    assert len(info["episode_ids"]) == 1
    client.close()


def test_request_timeout_is_the_default_and_zero_disables_it(servers):
    server = servers(SlowEnv(delay=0.6))
    client = PyEnvClient(server.address(), request_timeout_seconds=0.2)
    client.reset()
    with pytest.raises(TimeoutError, match=r"after 0\.200s$"):
        client.step(1)
    client.step(0, timeout_seconds=5)  # drains the abandoned step
    obs, reward, *_ = client.step(1, timeout_seconds=0)  # no deadline at all
    assert reward == 1.0
    client.close()


def test_sub_nanosecond_timeout_expires_at_once(servers):
    server = servers(SlowEnv(delay=0.3))
    client = PyEnvClient(server.address())
    client.reset()
    with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.000s$"):
        client.step(1, timeout_seconds=1e-12)
    client.close()


def test_connect_timeout_against_a_silent_listener():
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=r"^remote environment connect timed out after 0\.250s$") as raised:
            PyEnvClient(f"127.0.0.1:{port}", connect_timeout_seconds=0.25)
        assert time.monotonic() - start < 5
    assert isinstance(raised.value.__cause__, ConnectionError)
    assert str(raised.value.__cause__) == f"no environment endpoint answered at tcp://127.0.0.1:{port}"


# A listener whose queue is full, so the kernel drops the next connection's
# SYNs and leaves its connect in flight; a client gives up on it, and once the
# client's channel has gone (the process's last), a server starts.
CONNECT_IN_FLIGHT_CHILD = textwrap.dedent(
    """
    import socket, sys, time
    import gymnasium as gym
    from korvex._korvex import PyEnvClient, PyEnvServer

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued = []
    for _ in range(4):
        queued.append(socket.socket())
        queued[-1].setblocking(False)
        queued[-1].connect_ex(("127.0.0.1", port))
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        probe.connect(("127.0.0.1", port))
        sys.exit("the listener's queue took another connection")
    except socket.timeout:
        pass
    probe.close()
    try:
        PyEnvClient(f"127.0.0.1:{port}", connect_timeout_seconds=0.3)
        sys.exit("connected to a listener that takes nothing")
    except TimeoutError:
        pass
    time.sleep(1.0)
    started = time.monotonic()
    server = PyEnvServer(gym.make("CartPole-v1"))
    server.start()
    print("started in", time.monotonic() - started, flush=True)
    server.shutdown()
    """
)


def test_a_connect_given_up_while_its_tcp_connect_is_in_flight_holds_up_no_later_server():
    proc = subprocess.run([sys.executable, "-c", CONNECT_IN_FLIGHT_CHILD], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    took = float(proc.stdout.split()[-1])
    # A connect left without a bound made gRPC's shutdown wait for it, ten
    # seconds, and the server's start with it.
    assert took < 5.0, proc.stdout


def one_lane_contract():
    server = PyEnvServer([gym.make("CartPole-v1")])
    contract = server.env_contract
    server.shutdown()
    return contract


REFUSED_CONNECTS = [
    ("PyEnvClient", "tcp"),
    ("PyEnvClient", "unix"),
    ("PyVectorEnvClient", "tcp"),
    ("PyVectorEnvClient", "unix"),
    ("PyModelClient", "tcp"),  # a model is reached over TCP only
]


@pytest.mark.parametrize("connect_timeout", [None], ids=["unbounded"])
@pytest.mark.parametrize("client, kind", REFUSED_CONNECTS)
def test_a_refused_connect_fails_at_once_with_a_connection_error_naming_the_address(
        client, kind, connect_timeout, tmp_path, free_tcp_port):
    """Nothing listens at the address and no connect timeout is given: the
    connect ends at once. (Given one, it waits for a server still starting:
    see the tests of a server started after its client.)"""
    address = f"tcp://127.0.0.1:{free_tcp_port()}" if kind == "tcp" else f"unix://{tmp_path / 'nobody.sock'}"
    contract = one_lane_contract()
    make = {
        "PyEnvClient": lambda: PyEnvClient(address, connect_timeout_seconds=connect_timeout),
        "PyVectorEnvClient": lambda: PyVectorEnvClient(address, connect_timeout_seconds=connect_timeout),
        "PyModelClient": lambda: _korvex.PyModelClient(address, contract, connect_timeout_seconds=connect_timeout),
    }[client]
    start = time.monotonic()
    with pytest.raises(ConnectionError, match=rf"^failed to connect to {re.escape(address)} "):
        make()
    assert time.monotonic() - start < 2.0


SILENT_PEER_CHILD = textwrap.dedent(
    """
    import sys, time
    from korvex._korvex import PyEnvClient, PyModel

    caller, address = sys.argv[1], sys.argv[2]
    start = time.monotonic()
    try:
        if caller == "PyEnvClient":
            PyEnvClient(address)
        elif caller == "PyEnvClient with a 12 s connect timeout":
            PyEnvClient(address, connect_timeout_seconds=12)
        else:
            PyModel(lambda obs, context: 0).run_local_for_episodes(address, 1)
        print("connected", flush=True)
    except BaseException as e:
        print(f"{type(e).__name__} {time.monotonic() - start:.3f} {e}", flush=True)
    """
)

# An empty HTTP/2 SETTINGS frame and the acknowledgement of the peer's: all a
# client needs to see its connection established.
HTTP2_SETTINGS_AND_ACK = bytes.fromhex("000000040000000000" "000000040100000000")


class MutePeer:
    """Takes one connection, completes HTTP/2's own handshake on it and then
    answers nothing: the environment's handshake is never answered."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.address = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"
        self.taken = threading.Event()
        self.connections = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.connections.append(conn)  # kept open: the client must meet silence, not a closed connection
        conn.recv(4096)  # the client's preface and settings
        conn.sendall(HTTP2_SETTINGS_AND_ACK)
        self.taken.set()

    def close(self):
        self.listener.close()
        for conn in self.connections:
            conn.close()


class SilentListener:
    """A listening socket that never accepts: the kernel completes the
    client's connection, and HTTP/2's own handshake is never answered."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.address = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"

    def close(self):
        self.listener.close()


def test_a_peer_that_never_answers_the_handshake_ends_the_wait_at_its_deadline_or_at_ctrl_c():
    """Each caller in a child process of its own, all at once, against a peer
    that establishes the connection and never answers the handshake (or one
    that takes the connection and never completes HTTP/2's): the wait ends at
    the connect timeout (10 s, or the caller's own, also past 10 s), or at
    once on SIGINT."""
    cases = [
        ("PyEnvClient", MutePeer, None, "ConnectionError", 8.0, 30.0),
        ("PyEnvClient with a 12 s connect timeout", MutePeer, None, "TimeoutError", 11.9, 30.0),
        ("PyEnvClient with a 12 s connect timeout", SilentListener, None, "TimeoutError", 11.9, 30.0),
        ("run_local_for_episodes", MutePeer, None, "ConnectionError", 8.0, 30.0),
        ("PyEnvClient", MutePeer, signal.SIGINT, "KeyboardInterrupt", 0.0, 5.0),
        ("run_local_for_episodes", MutePeer, signal.SIGINT, "KeyboardInterrupt", 0.0, 5.0),
    ]
    running = []
    try:
        for caller, make_peer, *_ in cases:
            peer = make_peer()
            proc = subprocess.Popen([sys.executable, "-c", SILENT_PEER_CHILD, caller, peer.address],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=dict(os.environ, NO_COLOR="1"))
            running.append((peer, proc))
        for (caller, _, sig, *_), (peer, proc) in zip(cases, running):
            if sig is not None:
                # Connected: the child is inside its connect, waiting for the answer.
                assert peer.taken.wait(30), caller
                proc.send_signal(sig)
        for (caller, _, sig, expected, at_least, below), (peer, proc) in zip(cases, running):
            out, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, err
            kind, took, *message = out.strip().splitlines()[-1].split(" ", 2)
            assert kind == expected, (caller, out, err)
            assert at_least <= float(took) < below, (caller, out)
            if expected == "ConnectionError":
                assert message[0] == (f"connection to {peer.address} not established within 10000ms "
                                      "(no answer to the handshake)"), (caller, out)
            if expected == "TimeoutError":
                assert message[0] == "remote environment connect timed out after 12.000s", (caller, out)
    finally:
        for peer, proc in running:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            peer.close()


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_connect_timeout_waits_for_a_bound_server_that_starts_serving_a_second_later(tmp_path, kind):
    """The server's socket listens from its construction: a client connecting
    before start() has its connection taken and waits for the answer."""
    address = f"unix://{tmp_path / 'late.sock'}" if kind == "unix" else "127.0.0.1:0"
    server = PyEnvServer(SlowEnv(), address)

    def start_late():
        time.sleep(1.0)
        server.start()

    later = threading.Thread(target=start_late)
    begin = time.monotonic()
    later.start()
    try:
        client = PyEnvClient(server.address(), connect_timeout_seconds=30)
        took = time.monotonic() - begin
        obs, _ = client.reset()
        assert np.asarray(client.step(0)[0]).shape == (2,)
        client.close()
    finally:
        later.join()
        server.shutdown()
    assert 1.0 <= took < 15


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_connect_timeout_waits_for_a_server_that_starts_a_second_later(tmp_path, kind, free_tcp_port):
    address = f"unix://{tmp_path / 'late.sock'}" if kind == "unix" else f"127.0.0.1:{free_tcp_port()}"
    started = []

    def start_late():
        time.sleep(1.0)
        server = PyEnvServer(SlowEnv(), address)
        server.start()
        started.append(server)

    later = threading.Thread(target=start_late)
    begin = time.monotonic()
    later.start()
    try:
        client = PyEnvClient(address, connect_timeout_seconds=30)
        took = time.monotonic() - begin
        obs, _ = client.reset()
        assert np.asarray(client.step(0)[0]).shape == (2,)
        client.close()
    finally:
        later.join()
        for server in started:
            server.shutdown()
    assert 1.0 <= took < 15


def serve_late(client, address, delay):
    """Starts, `delay` seconds from now on a thread of its own, what `client`
    connects to at `address`: two CartPole lanes for the vector client, a
    model answering 0 for the model client (whose serve() binds on that
    thread and returns two seconds after the last request, or after it began
    when none came: longer than the longest pause between attempts). Returns
    the list that gets the instant the server began listening (for the model,
    the moment serve() was called), and a function that ends it all."""
    listening = []
    served = []
    errors = []

    def start():
        time.sleep(delay)
        try:
            if client == "PyModelClient":
                listening.append(time.monotonic())
                _korvex.PyModel(lambda obs, context: 0).serve(
                    address, _korvex.ServeOptions(idle_timeout_seconds=2.0))
            else:
                server = PyEnvServer([gym.make("CartPole-v1") for _ in range(2)], address)
                server.start()
                listening.append(time.monotonic())
                served.append(server)
        except BaseException as e:  # noqa: BLE001 - reported to the test
            errors.append(e)

    thread = threading.Thread(target=start, daemon=True)
    thread.start()

    def finish():
        for server in served:
            server.shutdown()
        thread.join(30)
        assert not thread.is_alive()
        assert not errors, errors

    return listening, finish


LATE_SERVERS = [
    ("PyVectorEnvClient", "unix"),
    ("PyVectorEnvClient", "tcp"),
    ("PyModelClient", "tcp"),  # a model is reached over TCP only
]


@pytest.mark.parametrize("client, kind", LATE_SERVERS)
def test_a_client_with_a_connect_timeout_connects_to_a_server_started_a_second_after_it_began(
        client, kind, tmp_path, free_tcp_port):
    """Nothing listens (no socket file, a closed port) when the client begins
    to connect; the server starts a second later. The client, tried again
    after each refusal, connects within about a second of it and works."""
    address = f"unix://{tmp_path / 'late.sock'}" if kind == "unix" else f"tcp://127.0.0.1:{free_tcp_port()}"
    contract = one_lane_contract() if client == "PyModelClient" else None
    listening, finish = serve_late(client, address, delay=1.0)
    begin = time.monotonic()
    try:
        if client == "PyModelClient":
            remote = _korvex.PyModelClient(address, contract, connect_timeout_seconds=30, request_timeout_seconds=10)
            connected = time.monotonic()
            remote.reset(0)
            assert int(np.asarray(remote.predict(np.zeros(4, dtype=np.float32)))) == 0
        else:
            remote = PyVectorEnvClient(address, connect_timeout_seconds=30, request_timeout_seconds=10)
            connected = time.monotonic()
            remote.reset()
            _, rewards, *_ = remote.step([0, 1])
            assert np.asarray(rewards).tolist() == [1.0, 1.0]
        remote.close()
    finally:
        finish()
    assert connected - begin >= 1.0
    # The pause between attempts is at most 1.2 s.
    assert connected - listening[0] < 3.0


CONNECTS_TO_NOTHING = [
    ("PyEnvClient", "unix", "no such file or directory"),
    ("PyEnvClient", "tcp", "connection refused"),
    ("PyVectorEnvClient", "unix", "no such file or directory"),
    ("PyVectorEnvClient", "tcp", "connection refused"),
    ("PyModelClient", "tcp", "connection refused"),
]


@pytest.mark.parametrize("client, kind, reason", CONNECTS_TO_NOTHING)
def test_a_connect_timeout_that_runs_out_raises_timeout_error_caused_by_the_last_refusal(
        client, kind, reason, tmp_path, free_tcp_port):
    """Nothing ever listens. Without a connect timeout the connect fails at
    once with ConnectionError naming the address and the reason; with one it
    tries again until the timeout, then raises TimeoutError whose cause is
    that same failure, as its last attempt met it."""
    address = f"unix://{tmp_path / 'nobody.sock'}" if kind == "unix" else f"tcp://127.0.0.1:{free_tcp_port()}"
    contract = one_lane_contract()
    make, what = {
        "PyEnvClient": (lambda **kw: PyEnvClient(address, **kw), "environment"),
        "PyVectorEnvClient": (lambda **kw: PyVectorEnvClient(address, **kw), "environment"),
        "PyModelClient": (lambda **kw: _korvex.PyModelClient(address, contract, **kw), "model"),
    }[client]
    start = time.monotonic()
    with pytest.raises(ConnectionError) as refused:
        make()
    assert time.monotonic() - start < 2.0
    assert str(refused.value) == f"failed to connect to {address} ({reason})"

    start = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        make(connect_timeout_seconds=1.5)
    took = time.monotonic() - start
    assert str(raised.value) == f"remote {what} connect timed out after 1.500s"
    assert 1.5 <= took < 4.0
    assert type(raised.value.__cause__) is ConnectionError
    assert str(raised.value.__cause__) == str(refused.value)


HTTP2_PREFACE_LENGTH = 24
HTTP2_HEADERS = 1
HTTP2_RST_STREAM = 3
HTTP2_CANCEL = 8


def first_call_stream(received):
    """The stream of the first call a client opened (its first HEADERS frame)
    in what it sent so far, its preface first; None while there is none."""
    at = HTTP2_PREFACE_LENGTH
    while len(received) - at >= 9:
        if received[at + 3] == HTTP2_HEADERS:
            return int.from_bytes(received[at + 5:at + 9], "big") & 0x7FFFFFFF
        at += 9 + int.from_bytes(received[at:at + 3], "big")
    return None


class VanishingPeer:
    """Takes each connection as a server does, completing HTTP/2's own
    handshake so the client's connection is established, and goes away as
    the client's first call (the environment's or model's handshake)
    arrives: `how` is "close" (it closes the connection), "cancel" (it
    cancels the call, as a server that stops does) or "reset" (it resets the
    connection). Listens on a TCP port of 127.0.0.1, or at `unix_path`.
    After going away `times` times (None: never) it stops listening and
    calls `then`, which starts a real server at the same address. Each
    connection has a thread of its own, so one that never calls (an attempt
    its client gave up) delays no other."""

    def __init__(self, how, unix_path=None, times=None, then=None):
        self.how, self.times, self.then, self.unix_path = how, times, then, unix_path
        self.listener = socket.socket(socket.AF_UNIX if unix_path else socket.AF_INET)
        if unix_path:
            self.listener.bind(unix_path)
            self.address = f"unix://{unix_path}"
        else:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", 0))
            self.address = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"
        self.listener.listen(8)
        self.listener.settimeout(0.1)  # to notice close() and the last time it went away
        self.closing = threading.Event()
        self.lock = threading.Lock()
        self.gone_away = 0
        self.errors = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _done(self):
        with self.lock:
            return self.times is not None and self.gone_away >= self.times

    def _serve(self):
        try:
            while not self._done():
                try:
                    conn, _ = self.listener.accept()
                except TimeoutError:
                    if self.closing.is_set():
                        return
                    continue
                threading.Thread(target=self._go_away_during_the_first_call, args=(conn,), daemon=True).start()
            self._stop_listening()
            if self.then:
                self.then()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            self.errors.append(e)

    def _go_away_during_the_first_call(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                conn.sendall(HTTP2_SETTINGS_AND_ACK)
                received = b""
                while (stream := first_call_stream(received)) is None:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return  # the client went first
                    received += chunk
            except OSError:
                return  # never called
            with self.lock:
                self.gone_away += 1
            if self.how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if self.how == "cancel":
                conn.sendall(http2_frame(HTTP2_RST_STREAM, stream, HTTP2_CANCEL.to_bytes(4, "big")))
            else:
                conn.shutdown(socket.SHUT_WR)
            # Until the client lets the connection go: closing with its bytes
            # unread would reset the connection instead.
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def _stop_listening(self):
        if self.listener.fileno() < 0:
            return  # stopped already; the socket file may be a real server's now
        self.listener.close()
        if self.unix_path:
            os.unlink(self.unix_path)

    def close(self):
        self.closing.set()
        self.thread.join(30)
        self._stop_listening()
        assert not self.thread.is_alive()
        assert not self.errors, self.errors


def http2_frame(kind, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, 0]) + stream.to_bytes(4, "big") + payload


def serve_at(client, address, served):
    """Serves what `client` connects to at `address`, from the calling
    thread: two CartPole lanes for the vector client, one for the single
    one (servers started, appended to `served`), or a model answering 0
    (serve() returns two seconds after its last client left)."""
    if client == "PyModelClient":
        _korvex.PyModel(lambda obs, context: 0).serve(address, _korvex.ServeOptions(idle_timeout_seconds=2.0))
        return
    lanes = 2 if client == "PyVectorEnvClient" else 1
    server = PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], address)
    server.start()
    served.append(server)


GOING_AWAY_CLIENTS = [
    ("PyEnvClient", "unix"),
    ("PyVectorEnvClient", "tcp"),
    ("PyModelClient", "tcp"),  # a model is reached over TCP only
]


@pytest.mark.parametrize("how", ["close", "cancel"])
@pytest.mark.parametrize("client, kind", GOING_AWAY_CLIENTS)
def test_a_connect_timeout_outlasts_an_endpoint_that_goes_away_during_the_handshake(client, kind, how, tmp_path):
    """The endpoint takes the connection and goes away before it answers the
    handshake (as a server stopping or restarting does), three times; then a
    real server takes its address. The client, tried again after each, as
    after a refusal, connects and works."""
    contract = one_lane_contract() if client == "PyModelClient" else None
    served = []
    peer = VanishingPeer(how, unix_path=str(tmp_path / "env.sock") if kind == "unix" else None, times=3,
                         then=lambda: serve_at(client, peer.address, served))
    try:
        if client == "PyModelClient":
            remote = _korvex.PyModelClient(peer.address, contract, connect_timeout_seconds=30,
                                           request_timeout_seconds=10)
            remote.reset(0)
            assert int(np.asarray(remote.predict(np.zeros(4, dtype=np.float32)))) == 0
        else:
            make = PyVectorEnvClient if client == "PyVectorEnvClient" else PyEnvClient
            remote = make(peer.address, connect_timeout_seconds=30, request_timeout_seconds=10)
            remote.reset()
            remote.step([0, 1] if client == "PyVectorEnvClient" else 0)
        remote.close()
    finally:
        for server in served:
            server.shutdown()
        peer.close()
    assert peer.gone_away >= 3


@pytest.mark.parametrize("how, what", [
    ("close", "socket closed"),
    ("cancel", "received RST_STREAM with error code 8"),
    ("reset", "connection reset by peer"),
])
@pytest.mark.parametrize("client", ["PyEnvClient", "PyModelClient"])
def test_an_endpoint_that_always_goes_away_during_the_handshake(client, how, what):
    """Without a connect timeout the connect fails at once with a
    ConnectionError naming the address and what happened; with one it tries
    again until the timeout, whose TimeoutError has that same failure, as
    its last attempt met it, for its cause."""
    contract = one_lane_contract()
    peer = VanishingPeer(how)
    try:
        make, kind = {
            "PyEnvClient": (lambda **kw: PyEnvClient(peer.address, **kw), "environment"),
            "PyModelClient": (lambda **kw: _korvex.PyModelClient(peer.address, contract, **kw), "model"),
        }[client]
        start = time.monotonic()
        with pytest.raises(ConnectionError) as gone:
            make()
        assert time.monotonic() - start < 2.0
        assert str(gone.value) == f"failed to connect to {peer.address} (the endpoint went away during the handshake: {what})"

        start = time.monotonic()
        with pytest.raises(TimeoutError) as raised:
            make(connect_timeout_seconds=1.0)
        took = time.monotonic() - start
        assert str(raised.value) == f"remote {kind} connect timed out after 1.000s"
        assert 1.0 <= took < 4.0
        assert type(raised.value.__cause__) is ConnectionError
        assert str(raised.value.__cause__) == str(gone.value)
        assert peer.gone_away >= 3  # the first connect's, then two or more attempts
    finally:
        peer.close()


FLAPPING_SERVER = textwrap.dedent(
    """
    import sys, time
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel, ServeOptions

    kind, address = sys.argv[1], sys.argv[2]
    while True:  # until killed: up for about 50 ms at a time
        try:
            if kind == "model":
                PyModel(lambda obs, context: 0).serve(address, ServeOptions(idle_timeout_seconds=0.05))
            else:
                server = PyEnvServer([gym.make("CartPole-v1")], address)
                server.start()
                time.sleep(0.05)
                server.shutdown()
        except Exception:  # the address not free yet
            time.sleep(0.005)
    """
)


@pytest.mark.parametrize("client, kind", [("PyEnvClient", "unix"), ("PyModelClient", "tcp")])
def test_clients_with_a_connect_timeout_connect_to_a_server_that_keeps_stopping_and_starting(
        client, kind, tmp_path, free_tcp_port):
    """A real server that stops and starts again every 50 ms or so, in a
    process of its own, and clients connecting to it over and over from
    four threads for three seconds, and on until 20 have connected (a loaded
    machine starts the server more slowly): a connect may meet the server
    stopping during its handshake, or gone, and then tries again. Every
    connect succeeds, or raises TimeoutError at its timeout; none fails at
    once."""
    address = f"unix://{tmp_path / 'flap.sock'}" if kind == "unix" else f"tcp://127.0.0.1:{free_tcp_port()}"
    contract = one_lane_contract() if client == "PyModelClient" else None
    timeout = 10.0
    outcomes = []
    lock = threading.Lock()
    flapping = subprocess.Popen([sys.executable, "-c", FLAPPING_SERVER, "model" if client == "PyModelClient" else "env",
                                 address], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def connect_over_and_over(until, cap):
        while time.monotonic() < cap:
            with lock:
                if time.monotonic() >= until and outcomes.count("connected") >= 20:
                    return
            start = time.monotonic()
            try:
                if client == "PyModelClient":
                    remote = _korvex.PyModelClient(address, contract, connect_timeout_seconds=timeout)
                else:
                    remote = PyEnvClient(address, connect_timeout_seconds=timeout)
                remote.close()  # sends nothing: no stream was opened
                outcome = "connected"
            except BaseException as e:  # noqa: BLE001 - judged below
                outcome = f"{type(e).__name__} after {time.monotonic() - start:.3f}s: {e}"
                if isinstance(e, TimeoutError) and time.monotonic() - start >= timeout:
                    outcome = "timed out"
            with lock:
                outcomes.append(outcome)

    try:
        until = time.monotonic() + 3.0
        cap = time.monotonic() + 60.0
        threads = [threading.Thread(target=connect_over_and_over, args=(until, cap)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        assert not any(t.is_alive() for t in threads)
    finally:
        flapping.kill()
        flapping.wait()
    failed = [o for o in outcomes if o not in ("connected", "timed out")]
    assert not failed, f"{len(failed)} of {len(outcomes)} connects failed otherwise: {sorted(set(failed))[:5]}"
    assert outcomes.count("connected") >= 20, outcomes


LONG_SOCKET_PATH = "/tmp/" + "x" * 120 + ".sock"  # longer than a socket address holds
UNUSABLE_ADDRESSES = [
    ("PyEnvClient", "tcp://[::1", "failed to connect to tcp://[::1 (unparseable host:port)"),
    ("PyEnvClient", "http://[::1", "failed to connect to http://[::1 (unparseable host:port)"),
    ("PyVectorEnvClient", "[::1]x:5", "failed to connect to tcp://[::1]x:5 (unparseable host:port)"),
    ("PyModelClient", "tcp://[::1", "failed to connect to tcp://[::1 (unparseable host:port)"),
    ("PyEnvClient", f"unix://{LONG_SOCKET_PATH}", None),
    ("PyVectorEnvClient", f"unix://{LONG_SOCKET_PATH}",
     f"failed to connect to unix://{LONG_SOCKET_PATH} (path must be shorter than SUN_LEN)"),
    ("PyEnvClient", "tcp://[::1%4294967296]:5",
     "failed to connect to tcp://[::1%4294967296]:5 (no network interface has index 4294967296)"),
    ("PyModelClient", "tcp://[::1%99999999999999999999]:5",
     "failed to connect to tcp://[::1%99999999999999999999]:5 (no network interface has index 99999999999999999999)"),
    ("PyVectorEnvClient", "tcp://[fe80::1%nosuchif]:5",
     "failed to connect to tcp://[fe80::1%nosuchif]:5 (no network interface is named nosuchif)"),
    ("PyModelClient", "[::1%nosuchif]:5",
     "failed to connect to tcp://[::1%nosuchif]:5 (no network interface is named nosuchif)"),
    ("PyVectorEnvClient", "[::1%4294967295]:5",
     "failed to connect to tcp://[::1%4294967295]:5 (no network interface has index 4294967295)"),
    ("PyEnvClient", "tcp://[fe80::1]:5",
     "failed to connect to tcp://[fe80::1]:5 (a link-local address needs a zone naming its interface)"),
    ("PyModelClient", "[fe80::1]:5",
     "failed to connect to tcp://[fe80::1]:5 (a link-local address needs a zone naming its interface)"),
    # A byte that would not show: the address is quoted, with it escaped.
    ("PyEnvClient", "tcp://127.0.\x01.1:7999",
     'failed to connect to "tcp://127.0.\\u{1}.1:7999" (unparseable host:port)'),
    ("PyModelClient", "127.0.\x00.1:7999", 'failed to connect to "tcp://127.0.\\0.1:7999" (unparseable host:port)'),
]


@pytest.mark.parametrize("client, address, message", UNUSABLE_ADDRESSES)
def test_an_address_no_connection_can_be_made_to_fails_at_once_with_or_without_a_connect_timeout(
        client, address, message, capfd):
    """The address passes the grammar but no connection could ever be made
    to it (gRPC cannot split the host from the port, or the socket path is
    too long): the connect fails at once with the same ConnectionError with
    a connect timeout as without one, and gRPC writes nothing on standard
    error."""
    contract = one_lane_contract()
    make = {
        "PyEnvClient": lambda **kw: PyEnvClient(address, **kw),
        "PyVectorEnvClient": lambda **kw: PyVectorEnvClient(address, **kw),
        "PyModelClient": lambda **kw: _korvex.PyModelClient(address, contract, **kw),
    }[client]
    texts = []
    for connect_timeout in (None, 5.0):
        start = time.monotonic()
        with pytest.raises(ConnectionError) as raised:
            make(connect_timeout_seconds=connect_timeout)
        assert time.monotonic() - start < 1.0, connect_timeout
        texts.append(str(raised.value))
    assert texts[0] == texts[1]
    if message is None:
        assert texts[0].startswith(f"failed to connect to {address} (")
    else:
        assert texts[0] == message
    # gRPC's own log lines: "E1215 20:12:52.948249427    3565 file.cc:899] ..."
    assert not re.search(r"^[DIWE]\d{4} \d\d:\d\d:\d\d\.\d+ ", capfd.readouterr().err, re.M)


# Socket file names that a URI would read otherwise: an escape, a query, a
# fragment, and (through the leading extra slash) an authority.
SOCKET_PATHS = [
    ("a%20b.sock", ""),
    ("100%.sock", ""),
    ("a?b.sock", ""),
    ("a#b.sock", ""),
    ("?q=1#f%41 x.sock", ""),
    ("env.sock", "/"),
    ("a%20b?#.sock", "//"),
]


def push_left(obs, context):
    return 0 if np.asarray(obs).ndim == 1 else [0] * len(obs)


@pytest.mark.parametrize("name, extra_slashes", SOCKET_PATHS)
def test_clients_reach_the_socket_file_their_server_bound_whatever_its_path_holds(tmp_path, name, extra_slashes):
    path = extra_slashes + str(tmp_path / name)
    for client, lanes in ((PyEnvClient, 1), (PyVectorEnvClient, 2)):
        server = PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], address="unix://" + path)
        server.start()
        try:
            assert server.address() == "unix://" + path
            assert stat.S_ISSOCK(os.stat(tmp_path / name).st_mode)
            assert os.listdir(tmp_path) == [name]  # that file and no other
            for connect_timeout in (None, 30.0):
                start = time.monotonic()
                connected = client(server.address(), connect_timeout_seconds=connect_timeout)
                assert time.monotonic() - start < 5.0
                assert connected.address() == server.address()
                connected.reset()
                connected.step(0 if lanes == 1 else [0, 1])
                connected.close()
            report = _korvex.PyModel(push_left).run_local_for_episodes(
                server.address(), lanes, max_episode_steps=3)
            assert [e["steps"] for e in report["episodes"]] == [3] * lanes
        finally:
            server.shutdown()


@pytest.mark.parametrize("name", ["a,b.sock", ",", "x,"])
def test_a_socket_path_with_a_comma_is_refused_by_server_and_client_alike(tmp_path, name):
    """gRPC's resolver splits a Unix target at a comma, whatever escapes it:
    no client could reach such a socket, so neither side takes the path."""
    address = f"unix://{tmp_path / name}"
    refusal = "invalid address: unix socket path cannot contain a comma"
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        PyEnvServer([gym.make("CartPole-v1")], address=address)
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        _korvex.PyModel(lambda obs, context: 0).serve(address)
    for connect in (lambda: PyEnvClient(address), lambda: PyVectorEnvClient(address, connect_timeout_seconds=30),
                    lambda: _korvex.PyModel(lambda obs, context: 0).run_local_for_episodes(address, 1)):
        start = time.monotonic()
        with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
            connect()
        assert time.monotonic() - start < 2.0
    assert os.listdir(tmp_path) == []


# Addresses gRPC would read as another scheme, as URI syntax or not at all:
# unlike a socket file or port nobody serves yet, none can ever be connected
# to, so a connect timeout does not wait for them.
ADDRESSES_NO_CONNECTION_CAN_BE_MADE_TO = [
    ("ipv4:[::1]:5", ConnectionError),
    ("ipv6:]:5:6", ConnectionError),
    ("tcp://ipv4:[::1]:5", ConnectionError),
    ("127.0.0.1\x00:5", ConnectionError),
    ("tcp://127.0.0.1\x00x:5", ConnectionError),
    ("local\x01host:5", ConnectionError),
    ("http://[::1]]:5", ConnectionError),
    ("[::1%]:5", ConnectionError),
    ("tcp://[::1%no-such-interface]:5", ConnectionError),
    ("unix:///tmp/a,b.sock", ValueError),
    ("tcp://[::1%4294967296]:5", ConnectionError),
    ("[::1%18446744073709551616]:5", ConnectionError),
    ("tcp://[::1%0]:5", ConnectionError),
    ("tcp://[fe80::1]:5", ConnectionError),
    ("[fe80::1]:5", ConnectionError),
    ("tcp://127.0.\x01.1:7999", ConnectionError),
    ("unix://" + LONG_SOCKET_PATH, ConnectionError),
]


@pytest.mark.parametrize("address, error", ADDRESSES_NO_CONNECTION_CAN_BE_MADE_TO)
def test_addresses_gRPC_cannot_take_fail_at_once_with_korvexs_error_and_nothing_from_gRPC(address, error, capfd):
    for connect_timeout in (None, 30.0):
        for connect in (lambda: PyEnvClient(address, connect_timeout_seconds=connect_timeout),
                        lambda: PyVectorEnvClient(address, connect_timeout_seconds=connect_timeout)):
            start = time.monotonic()
            with pytest.raises(error, match="^(failed to connect to |invalid address: )"):
                connect()
            assert time.monotonic() - start < 2.0, connect_timeout
    start = time.monotonic()
    with pytest.raises(error, match="^(failed to connect to |invalid address: )"):
        _korvex.PyModel(lambda obs, context: 0).run_local_for_episodes(address, 1)
    assert time.monotonic() - start < 2.0
    # gRPC's own log lines: "E1215 20:12:52.948249427    3565 file.cc:899] ..."
    assert not re.search(r"^[DIWE]\d{4} \d\d:\d\d:\d\d\.\d+ ", capfd.readouterr().err, re.M)


def socket_path_of(tmp_path, length):
    """A path in `tmp_path` of exactly `length` bytes."""
    base = str(tmp_path) + "/"
    return base + "s" * (length - len(base))


def test_a_socket_path_longer_than_a_socket_address_holds_is_refused_by_server_and_client_naming_the_limit(
        tmp_path, capfd):
    """107 bytes is the longest path a socket address holds: such a socket
    is bound and reached; one byte more is refused by the server and by
    every client, at once, with the same words."""
    longest = socket_path_of(tmp_path, 107)
    server = PyEnvServer([gym.make("CartPole-v1") for _ in range(2)], address="unix://" + longest)
    server.start()
    try:
        client = PyVectorEnvClient(server.address(), connect_timeout_seconds=30)
        client.reset()
        client.close()
    finally:
        server.shutdown()

    too_long = "unix://" + socket_path_of(tmp_path, 108)
    limit = "path must be shorter than SUN_LEN"
    with pytest.raises(ConnectionError, match=f"{re.escape(limit)}$"):
        PyEnvServer([gym.make("CartPole-v1")], address=too_long).start()
    refused = f"^{re.escape(f'failed to connect to {too_long} ({limit})')}$"
    for connect_timeout in (None, 30.0):
        for client in (PyEnvClient, PyVectorEnvClient):
            start = time.monotonic()
            with pytest.raises(ConnectionError, match=refused):
                client(too_long, connect_timeout_seconds=connect_timeout)
            assert time.monotonic() - start < 2.0, connect_timeout
    start = time.monotonic()
    with pytest.raises(ConnectionError, match=refused):
        _korvex.PyModel(lambda obs, context: 0).run_local_for_episodes(too_long, 1)
    assert time.monotonic() - start < 2.0
    assert not re.search(r"^[DIWE]\d{4} \d\d:\d\d:\d\d\.\d+ ", capfd.readouterr().err, re.M)


@pytest.mark.parametrize("zone", ["lo", "index"])
def test_an_ipv6_zone_naming_an_interface_reaches_the_server(zone):
    index = socket.if_nametoindex("lo")
    server = PyEnvServer([gym.make("CartPole-v1") for _ in range(2)], address="tcp://[::1]:0")
    server.start()
    try:
        port = server.address().rsplit(":", 1)[1]
        address = f"tcp://[::1%{'lo' if zone == 'lo' else index}]:{port}"
        for connect_timeout in (None, 30.0):
            client = PyVectorEnvClient(address, connect_timeout_seconds=connect_timeout)
            assert client.address() == address
            client.reset()
            client.step([0, 1])
            client.close()
    finally:
        server.shutdown()


def test_sigint_ends_a_connect_retrying_a_missing_socket(tmp_path, sigint_after):
    with sigint_after(0.5) as sent:
        with pytest.raises(KeyboardInterrupt):
            PyEnvClient(f"unix://{tmp_path / 'nobody.sock'}", connect_timeout_seconds=30)
        interrupted = time.monotonic()
    assert interrupted - sent[0] < 0.6


def test_sigint_ends_a_connect_waiting_for_a_server(tmp_path, sigint_after):
    path = str(tmp_path / "silent.sock")
    with socket.socket(socket.AF_UNIX) as silent:  # takes connections, never answers
        silent.bind(path)
        silent.listen(8)
        with sigint_after(0.5) as sent:
            with pytest.raises(KeyboardInterrupt):
                PyEnvClient(f"unix://{path}", connect_timeout_seconds=30)
            interrupted = time.monotonic()
    assert interrupted - sent[0] < 0.6


def test_unusable_addresses():
    with pytest.raises(ValueError, match=r"^invalid address: "):
        PyEnvClient("ftp://example:1")
    with pytest.raises(ValueError, match=r"^invalid address: "):
        PyEnvClient("   ")
    with pytest.raises(TypeError):
        PyEnvClient(5)


def test_close_behind_a_stuck_step_detaches_after_the_request_timeout(servers, capfd):
    server = servers(SlowEnv(delay=2.0))
    client = PyEnvClient(server.address(), request_timeout_seconds=0.3)
    client.reset()
    with pytest.raises(TimeoutError):
        client.step(1)
    # The endpoint is still inside the abandoned step, so the close cannot be
    # answered in time: it is given up locally instead of raising.
    start = time.monotonic()
    assert client.close() is None
    assert 0.25 < time.monotonic() - start < 1.5
    assert (
        "close timed out behind an in-flight server operation;" + " " * 22 + "detaching the session locally"
        in capfd.readouterr().err
    )
    with pytest.raises(ConnectionError):
        client.step(0)


# ---------------------------------------------------------------- Ctrl-C


def test_sigint_interrupts_a_blocked_step_and_client_stays_usable(servers, sigint_after):
    server = servers(SlowEnv(delay=3.0))
    client = PyEnvClient(server.address())
    client.reset()
    with sigint_after(0.3) as sent:
        with pytest.raises(KeyboardInterrupt):
            client.step(1)
        interrupted = time.monotonic()
    # Noticed at the next 100 ms wake-up; the bound is generous.
    assert interrupted - sent[0] < 0.6
    assert _korvex_testing.env_client_pending_replies(client) == 0
    *_, info = client.step(0, timeout_seconds=10)
    assert len(info["episode_ids"]) == 1
    client.close()


def test_a_step_interrupted_by_sigint_is_still_carried_out_by_the_server(servers, sigint_after, capfd):
    """Ctrl-C ends the call on the client's side only: the server still steps
    the environment, and its late answer is dropped with a warning, so the
    environment is a step further than the caller saw."""
    server = servers(SlowEnv(delay=1.0, episode_length=2))
    client = PyEnvClient(server.address())
    client.reset()
    with sigint_after(0.2):
        with pytest.raises(KeyboardInterrupt):
            client.step(1)
    # The second step the caller sees is the episode's second step of two.
    _, _, terminated, _, info = client.step(0, timeout_seconds=10)
    assert terminated and info["completed_episodes"] == 1
    client.close()
    assert "discarding env response with no waiting request (abandoned or duplicate)" in capfd.readouterr().err


# ---------------------------------------------------------------- one call at a time


class HeldStepEnv(SlowEnv):
    """Action 1 holds the step inside the environment until `release` is set;
    `entered` tells that it got there."""

    def __init__(self):
        super().__init__(delay=0.0)
        self.entered = threading.Event()
        self.release = threading.Event()

    def step(self, action):
        if int(action) == 1:
            self.entered.set()
            self.release.wait(60)
        return super().step(action)


def test_close_from_another_thread_during_a_step_fails_at_once(servers):
    env = HeldStepEnv()
    server = servers(env)
    client = PyEnvClient(server.address())
    client.reset()
    result = {}

    def stepper():
        result["step"] = client.step(1)

    worker = threading.Thread(target=stepper)
    worker.start()
    try:
        # The step is inside the environment, so the client is in the call,
        # and stays there until the release: a refusal that waited for the
        # step would wait for that.
        assert env.entered.wait(30)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^Already borrowed: this client is in use by another call"):
            client.close()
        with pytest.raises(RuntimeError, match=r"^Already borrowed: this client is in use by another call"):
            client.step(0)
        with pytest.raises(RuntimeError, match=r"^Already mutably borrowed: this client is in use by another call$"):
            client.address()
        assert time.monotonic() - start < 0.5
        assert worker.is_alive()
    finally:
        env.release.set()
    worker.join()

    obs, reward, terminated, truncated, info = result["step"]
    assert reward == 1.0 and len(info["episode_ids"]) == 1
    client.step(0)
    client.close()  # the refused close did not end the session


# ---------------------------------------------------------------- render


@pytest.mark.parametrize(
    "frame, shape",
    [
        (np.arange(6 * 5 * 3, dtype=np.uint8).reshape(6, 5, 3), (6, 5, 3)),
        (np.arange(6 * 5, dtype=np.uint8).reshape(6, 5), (6, 5)),
        (np.full((4, 7, 4), 200, dtype=np.uint8), (4, 7, 4)),
    ],
)
def test_render_returns_the_frame(servers, frame, shape):
    server = servers(FrameEnv(frame))
    client = PyEnvClient(server.address())
    client.reset()
    got = client.render()
    assert isinstance(got, _korvex.Tensor)
    arr = np.asarray(got)
    assert arr.dtype == np.uint8 and arr.shape == shape
    np.testing.assert_array_equal(arr, frame)
    client.close()


def test_render_without_a_frame_is_none(servers):
    server = servers(FrameEnv(None))
    client = PyEnvClient(server.address())
    client.reset()
    assert client.render(0, timeout_seconds=5) is None
    client.close()


def png(width, height, color_type, bit_depth, rows, palette=None, trns=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", palette)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def test_frame_decoding_of_other_pixel_types():
    decode = _korvex_testing.decode_png_frame
    # Grey with alpha becomes RGBA.
    arr = np.asarray(decode(png(2, 1, 4, 8, [bytes([10, 20, 30, 40])])))
    np.testing.assert_array_equal(arr, [[[10, 10, 10, 20], [30, 30, 30, 40]]])
    # 16-bit RGB becomes 8-bit RGBA, opaque.
    arr = np.asarray(decode(png(1, 1, 2, 16, [struct.pack(">HHH", 65535, 0, 32896)])))
    np.testing.assert_array_equal(arr, [[[255, 0, 128, 255]]])
    # A palette image is RGB.
    arr = np.asarray(decode(png(2, 1, 3, 8, [bytes([1, 0])], palette=bytes([1, 2, 3, 4, 5, 6]))))
    np.testing.assert_array_equal(arr, [[[4, 5, 6], [1, 2, 3]]])
    # Bytes that are not a PNG raise the decoder's text.
    with pytest.raises(RuntimeError):
        decode(b"GIF89a not a png")
    with pytest.raises(RuntimeError):
        decode(png(2, 2, 2, 8, [b"\x00" * 6])[:-20])


# ---------------------------------------------------------------- shutdown


def test_shutdown_is_refused_unless_the_endpoint_allows_it(servers, monkeypatch):
    monkeypatch.delenv("KORVEX_ALLOW_REMOTE_SHUTDOWN", raising=False)
    server = servers(SlowEnv())
    client = PyEnvClient(server.address())
    assert client.shutdown() is False
    client.reset()  # still connected
    client.close()

    server = servers(SlowEnv(), options=_korvex.ServeOptions(allow_remote_shutdown=True))
    client = PyEnvClient(server.address())
    assert client.shutdown("test over") is True
    assert server.wait(10.0)
    assert client.handshake().action_space is not None  # the connect's contract stays readable


# ---------------------------------------------------------------- hostile and careless use


class CountingSlowEnv(SlowEnv):
    """SlowEnv that counts the steps the environment was asked to run."""

    def __init__(self, delay):
        super().__init__(delay=delay)
        self.started = 0

    def step(self, action):
        self.started += 1
        return super().step(action)


def test_a_step_whose_deadline_passed_while_it_waited_is_never_run(servers):
    env = CountingSlowEnv(delay=2.0)
    server = servers(env)
    client = PyEnvClient(server.address(), request_timeout_seconds=10)
    client.reset()
    began = time.monotonic()
    # The second step arrives while the first still runs, and its second
    # runs out before the first has ended.
    for _ in range(2):
        with pytest.raises(TimeoutError):
            client.step(1, timeout_seconds=0.5)
    *_, info = client.step(0, timeout_seconds=10)  # waits behind the abandoned first step
    assert time.monotonic() - began >= 1.9
    assert env.started == 2  # the abandoned first step and the last one; never the second
    assert len(info["episode_ids"]) == 1
    client.close()


def test_an_action_beyond_64_bits_is_named_as_given(servers):
    server = servers(SlowEnv())
    client = PyEnvClient(server.address())
    client.reset()
    with pytest.raises(ValueError, match=r"^\$: value 18446744073709551616 not in range \[0, 2\)$"):
        client.step(2**64)
    with pytest.raises(ValueError, match=r"^\$: value -18446744073709551616 not in range \[0, 2\)$"):
        client.step(-(2**64))
    client.step(0)
    client.close()


def test_calls_from_many_threads_on_one_client_are_refused_with_the_reason(servers):
    server = servers(SlowEnv(delay=0.05))
    client = PyEnvClient(server.address())
    client.reset()
    errors = []

    def stepper():
        for _ in range(20):
            try:
                client.step(1)
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=stepper) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors
    assert all(e.startswith("Already borrowed: this client is in use by another call") for e in errors)
    client.close()
