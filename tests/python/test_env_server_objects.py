"""The environment server objects: construction and binding, the wrappers'
checks, the serve-once state machine, background threads, shutdown and
close timeouts, socket files, and the faults they must survive."""

import ast
import math
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import _korvex_testing
from korvex import _korvex
from korvex._korvex import PyEnvClient, PyEnvServer, PyVectorEnvClient, PyVectorEnvServer, ServeOptions


class TinyEnv(gym.Env):
    def __init__(self, render_mode=None, close_delay=0.0, close_error=None, spec_id=None):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, shape=(2,), dtype=np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.render_mode = render_mode
        self.close_delay = close_delay
        self.close_error = close_error
        self.closed = 0
        if spec_id is not None:
            self.spec = type("Spec", (), {"id": spec_id})()

    def reset(self, *, seed=None, options=None):
        return np.zeros(2, np.float32), {}

    def step(self, action):
        return np.zeros(2, np.float32), 0.0, False, False, {}

    def close(self):
        self.closed += 1
        if self.close_delay:
            time.sleep(self.close_delay)
        if self.close_error:
            raise self.close_error


class PlainVector:
    """Vectorised by its num_envs alone: no single_ spaces."""

    def __init__(self, num_envs=2):
        self.num_envs = num_envs
        self.observation_space = gym.spaces.Box(-1.0, 1.0, shape=(num_envs, 2), dtype=np.float32)
        self.action_space = gym.spaces.MultiDiscrete([2] * num_envs)
        self.closed = 0

    def reset(self, seed=None, options=None):
        return np.zeros((self.num_envs, 2), np.float32), {}

    def step(self, actions):
        raise NotImplementedError

    def close(self):
        self.closed += 1


# ---------------------------------------------------------------------------
# Construction


def test_default_address_is_tcp_on_loopback_with_a_chosen_port():
    server = PyEnvServer(TinyEnv())
    try:
        address = server.address()
        host, port = address.removeprefix("tcp://").rsplit(":", 1)
        assert address.startswith("tcp://") and host == "127.0.0.1" and int(port) > 0
        # Bound at construction: something is listening before serve().
        with socket.create_connection((host, int(port)), timeout=5):
            pass
    finally:
        server.shutdown()


def test_contract_of_the_server_is_lane_zeros_with_the_lane_count():
    server = PyEnvServer([TinyEnv(spec_id="Tiny-v3"), TinyEnv(spec_id="Tiny-v3"), TinyEnv(spec_id="Tiny-v3")])
    try:
        a, b = server.env_contract, server.spec
        assert a is not b and a.to_dict() == b.to_dict()
        assert a.id == "Tiny-v3" and a.num_envs == 3
        assert a.observation_space.kind == "box" and a.action_space.kind == "discrete"
    finally:
        server.shutdown()


@pytest.mark.parametrize("spec_id", [None, 7])
def test_an_environment_without_a_text_id_is_unknown(spec_id):
    env = TinyEnv() if spec_id is None else TinyEnv(spec_id=spec_id)
    server = PyEnvServer(env)
    try:
        assert server.env_contract.id == "UnknownEnv-v1"
    finally:
        server.shutdown()


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: [], ValueError, "EnvServer needs at least one environment"),
        (lambda: (TinyEnv(),), TypeError, "env must have a 'reset' method"),  # a tuple is one lane
        (lambda: [PlainVector()], TypeError,
         "EnvServer serves scalar environments (one per lane). Use VectorEnvServer for a natively vectorized "
         "environment."),
        (lambda: [TinyEnv(render_mode="rgb_array"), TinyEnv()], ValueError,
         "lane 1 disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one EnvServer "
         "must be the same make()"),
    ],
)
def test_lane_servers_refuse_what_they_cannot_serve(make, error, message):
    with pytest.raises(error) as e:
        PyEnvServer(make())
    assert str(e.value) == message


def test_vector_servers_refuse_what_they_cannot_serve():
    with pytest.raises(TypeError) as e:
        PyVectorEnvServer(TinyEnv())
    assert str(e.value) == "VectorEnvServer requires a vectorized environment. Use EnvServer for one environment."
    with pytest.raises(ValueError) as e:
        PyVectorEnvServer(PlainVector(num_envs=1))
    assert str(e.value) == "VectorEnvServer requires num_envs >= 2"


def test_a_vector_object_without_single_spaces_serves_its_batched_spaces():
    server = PyVectorEnvServer(PlainVector(num_envs=2))
    try:
        contract = server.env_contract
        assert contract.num_envs == 2
        assert contract.observation_space.shape == [2, 2]
        assert contract.action_space.kind == "multi_discrete"
    finally:
        server.shutdown()


@pytest.mark.parametrize(
    "mode, message",
    [
        (None, 'metadata["autoreset_mode"] is present but None; set it to a gymnasium AutoresetMode enum or one of '
               '"NextStep"/"SameStep"/"Disabled", or omit the key entirely to default to DISABLED'),
        ("nextstep", 'unrecognized metadata["autoreset_mode"] "nextstep"; expected a gymnasium AutoresetMode enum or '
                     'one of "NextStep"/"SameStep"/"Disabled"'),
        ("SameStep", "SAME_STEP autoreset mode is not yet supported by the korvex runtime; construct the environment "
                     "with NEXT_STEP or DISABLED autoreset"),
        (5, 'metadata["autoreset_mode"] must be a gymnasium AutoresetMode enum or one of '
            '"NextStep"/"SameStep"/"Disabled", got 5'),
    ],
)
def test_autoreset_modes_the_runtime_cannot_honour_are_refused(mode, message):
    env = TinyEnv()
    env.metadata = {"autoreset_mode": mode}
    with pytest.raises(ValueError) as e:
        PyEnvServer(env)
    assert str(e.value) == message


def test_bad_arguments_are_refused():
    with pytest.raises(ValueError, match=r"^invalid address: "):
        PyEnvServer(TinyEnv(), "ftp://somewhere:1")
    with pytest.raises(TypeError):
        PyEnvServer(TinyEnv(), 5000)
    with pytest.raises(TypeError):
        PyEnvServer(TinyEnv(), options={"idle_timeout_seconds": 1})
    with pytest.raises(TypeError):
        PyEnvServer(TinyEnv(), None, None)  # options is keyword-only


def test_a_tcp_port_in_use_is_a_connection_error():
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        with pytest.raises(ConnectionError, match=r"^failed to bind tcp listener: "):
            PyEnvServer(TinyEnv(), f"tcp://127.0.0.1:{taken.getsockname()[1]}")
    finally:
        taken.close()


def test_unix_socket_left_by_an_earlier_server_is_replaced(tmp_path):
    path = tmp_path / "env.sock"
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(path))
    stale.close()  # the file stays, nothing listens
    assert path.is_socket()
    server = PyEnvServer(TinyEnv(), f"unix://{path}")
    try:
        assert server.address() == f"unix://{path}"
    finally:
        server.shutdown()
    assert not path.exists()


def test_unix_path_of_a_live_server_or_a_regular_file_is_not_taken(tmp_path):
    live = tmp_path / "live.sock"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(live))
    listener.listen()
    try:
        with pytest.raises(ConnectionError) as e:
            PyEnvServer(TinyEnv(), f"unix://{live}")
        assert str(e.value).startswith(f"failed to remove stale unix socket '{live}': ")
        assert live.is_socket()
    finally:
        listener.close()

    regular = tmp_path / "notes.txt"
    regular.write_text("keep me")
    with pytest.raises(ConnectionError) as e:
        PyEnvServer(TinyEnv(), f"unix://{regular}")
    assert str(e.value).startswith(f"failed to bind unix socket '{regular}': ")
    assert regular.read_text() == "keep me"


# ---------------------------------------------------------------------------
# State machine


def test_a_server_serves_once():
    server = PyEnvServer(TinyEnv())
    with pytest.raises(RuntimeError) as e:
        server.wait()
    assert str(e.value) == "wait() called before start()"
    server.start()
    with pytest.raises(RuntimeError) as e:
        server.start()
    assert str(e.value) == "start() called while server is already running in the background"
    with pytest.raises(RuntimeError) as e:
        server.serve()
    assert str(e.value) == "serve() called while server is already running in the background"

    began = time.monotonic()
    assert server.wait(0.05) is False
    assert time.monotonic() - began >= 0.04
    assert server.shutdown() is None
    assert server.wait() is True and server.wait(0) is True
    assert server.shutdown() is None

    for method in ("serve", "start"):
        with pytest.raises(RuntimeError) as e:
            getattr(server, method)()
        assert str(e.value) == f"{method}() called after the server has been stopped"
    # The address and the contract stay readable.
    assert server.address().startswith("tcp://") and server.env_contract.num_envs == 1


@pytest.mark.parametrize("timeout", [-1.0, math.nan, math.inf, 2.0**64])
def test_wait_refuses_timeouts_that_are_not_finite_and_non_negative(timeout):
    server = PyEnvServer(TinyEnv())
    try:
        with pytest.raises(ValueError) as e:
            server.wait(timeout)
        assert str(e.value) == "timeout must be a non-negative finite float or None"
        with pytest.raises(TypeError):
            server.wait("soon")
    finally:
        server.shutdown()


def test_shutdown_of_a_server_that_never_served_closes_every_lane_and_its_socket(tmp_path):
    path = tmp_path / "lanes.sock"
    envs = [TinyEnv(), TinyEnv(), TinyEnv()]
    server = PyEnvServer(envs, f"unix://{path}")
    assert path.is_socket()
    server.shutdown()
    assert [e.closed for e in envs] == [1, 1, 1]
    assert not path.exists()
    server.shutdown()
    assert [e.closed for e in envs] == [1, 1, 1]


# Three lanes, each leaving a marker file when it closes, except lane 0,
# whose close takes longer than the close timeout or raises; the server is
# shut down after serving a client, or without having served.
LANE_CLOSE_CHILD = textwrap.dedent(
    """
    import os, sys, time
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyVectorEnvClient, ServeOptions

    folder, lane_0, served = sys.argv[1], sys.argv[2], sys.argv[3] == "served"

    class Lane(gym.Env):
        def __init__(self, lane):
            self.lane = lane
            self.observation_space = gym.spaces.Discrete(3)
            self.action_space = gym.spaces.Discrete(2)
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            return 0, 0.0, False, False, {}
        def close(self):
            if self.lane == 0:
                if lane_0 == "slow":
                    time.sleep(3)
                else:
                    raise OSError("lane 0 simulator gone")
            open(os.path.join(folder, f"closed-{self.lane}"), "w").close()

    server = PyEnvServer([Lane(i) for i in range(3)], "unix://" + os.path.join(folder, "lanes.sock"),
                         options=ServeOptions(close_timeout_seconds=0.5))
    if served:
        server.start()
        client = PyVectorEnvClient(server.address())
        client.reset(seeds=[1, 2, 3])
        client.step([1, 1, 1])
        client.close()
    try:
        server.shutdown()
        print("shut down", flush=True)
    except RuntimeError as e:
        print("raised", e, flush=True)
    print("closed", " ".join(sorted(f for f in os.listdir(folder) if f.startswith("closed-"))), flush=True)
    """
)


@pytest.mark.parametrize(
    "lane_0, served, raised",
    [
        ("slow", "served", "serve failed: lane 0: close timed out after 500ms"),
        ("raises", "served", "serve failed: [Internal] lane 0: close failed: OSError: lane 0 simulator gone"),
        ("slow", "unserved", "lane 0: close timed out after 500ms"),
        ("raises", "unserved", "runtime error: lane 0: close failed: OSError: lane 0 simulator gone"),
    ],
)
def test_shutdown_closes_every_lane_past_one_that_hangs_or_fails_and_names_it(tmp_path, lane_0, served, raised):
    proc = subprocess.run(
        [sys.executable, "-c", LANE_CLOSE_CHILD, str(tmp_path), lane_0, served],
        capture_output=True, text=True, timeout=120, env=dict(os.environ, NO_COLOR="1"),
    )
    assert proc.returncode == 0, proc.stderr
    # Lanes 1 and 2 had closed by the time shutdown() returned.
    assert proc.stdout.splitlines() == [f"raised {raised}", "closed closed-1 closed-2"], proc.stderr
    failure = raised.split("lane 0: ", 1)[1]
    assert f'WARN lanes 1 and 2 closed; lane 0 did not error="lane 0: {failure}"' in proc.stderr


class SlowClosingCartPole(gym.Wrapper):
    """A real CartPole whose close takes its time, noting when it ended, or
    first waits at `together`: a barrier that only opens once every lane's
    close runs at the same moment."""

    def __init__(self, close_delay=0.0, together=None):
        super().__init__(gym.make("CartPole-v1"))
        self.close_delay = close_delay
        self.together = together
        self.closed_at = None

    def close(self):
        if self.together is not None:
            self.together.wait()
        time.sleep(self.close_delay)
        self.closed_at = time.monotonic()
        super().close()


def serve_a_client_once(server, lanes):
    server.start()
    client = PyVectorEnvClient(server.address())
    client.reset(seeds=list(range(lanes)))
    client.step([0] * lanes)
    client.close()


@pytest.mark.parametrize("lanes", [8, 12])
@pytest.mark.parametrize("served", [True, False], ids=["served", "never-served"])
def test_every_lane_closes_at_once_whether_the_server_served_or_not(lanes, served):
    # Each close waits until all of them are under way: closes started a few
    # at a time would break the barrier at its timeout and fail.
    together = threading.Barrier(lanes, timeout=4.0)
    envs = [SlowClosingCartPole(together=together) for _ in range(lanes)]
    server = PyEnvServer(envs)
    if served:
        serve_a_client_once(server, lanes)
    server.shutdown()
    assert all(e.closed_at is not None for e in envs)


@pytest.mark.parametrize("served", [True, False], ids=["served", "never-served"])
def test_lanes_whose_close_ends_within_the_limit_are_not_named_as_timed_out(served):
    # Sixteen lanes of one second each under a limit of two and a half: all
    # of them close in time when they close together.
    envs = [SlowClosingCartPole(close_delay=1.0) for _ in range(16)]
    server = PyEnvServer(envs, options=ServeOptions(close_timeout_seconds=2.5))
    if served:
        serve_a_client_once(server, 16)
    server.shutdown()
    returned = time.monotonic()
    assert all(e.closed_at is not None and e.closed_at <= returned for e in envs)


class TidyingThenWaitingCartPole(gym.Wrapper):
    """A real CartPole whose close first tidies up in Python for about a
    millisecond, then waits (a simulator's shutdown), noting when it began
    and when it ended."""

    def __init__(self, wait):
        super().__init__(gym.make("CartPole-v1"))
        self.wait = wait
        self.started_at = None
        self.closed_at = None

    def close(self):
        self.started_at = time.monotonic()
        tidied = time.perf_counter() + 0.001
        while time.perf_counter() < tidied:
            pass
        time.sleep(self.wait)
        self.closed_at = time.monotonic()
        super().close()


@pytest.mark.parametrize("served", [True, False], ids=["served", "never-served"])
def test_every_lane_starts_closing_before_any_close_ends_and_none_within_the_limit_is_named(served):
    # Sixteen lanes whose close takes 0.4 s once begun, under a limit of
    # 0.75 s: the lanes' tidying runs one at a time under the interpreter
    # lock, which a loaded machine stretches, and the rest of the limit is
    # that slack. A lane whose close waited for another lane's to end would
    # begin only as that one ended and end past 0.8 s, named as timed out.
    # Several servers in a row: a lane held back that way was the exception,
    # not the rule.
    for _ in range(8):
        envs = [TidyingThenWaitingCartPole(wait=0.4) for _ in range(16)]
        server = PyEnvServer(envs, options=ServeOptions(close_timeout_seconds=0.75))
        if served:
            serve_a_client_once(server, 16)
        began = time.monotonic()
        try:
            server.shutdown()
            raised = None
        except RuntimeError as e:
            raised = str(e)
        # Each lane's close, from when shutdown() began: (began, ended).
        closes = [(e.started_at and round(e.started_at - began, 3), e.closed_at and round(e.closed_at - began, 3))
                  for e in envs]
        assert None not in (end for _, end in closes), closes
        assert max(start for start, _ in closes) < min(end for _, end in closes), closes
        assert raised is None, (raised, closes)


def test_a_lane_busy_past_the_close_timeout_is_named_as_not_started_and_never_closed_later():
    release = threading.Event()
    stepping = threading.Event()
    stepped = threading.Event()

    class StuckStep(SlowClosingCartPole):
        def step(self, action):
            stepping.set()
            release.wait(60)
            try:
                return super().step(action)
            finally:
                stepped.set()

    envs = [SlowClosingCartPole(), StuckStep()]
    server = PyEnvServer(envs, options=ServeOptions(drain_timeout_seconds=0.5, close_timeout_seconds=0.5))
    server.start()
    client = PyVectorEnvClient(server.address(), request_timeout_seconds=0)
    client.reset(seeds=[1, 2])
    worker = threading.Thread(target=lambda: pytest.raises(Exception, client.step, [0, 0]), daemon=True)
    worker.start()
    try:
        assert stepping.wait(30)
        with pytest.raises(RuntimeError) as e:
            server.shutdown()
        assert str(e.value) == (
            "serve failed: lane 1: its close had not started when the close timed out after 500ms")
        assert envs[0].closed_at is not None and envs[1].closed_at is None
    finally:
        release.set()
    # The step returns; the close it held up was reported as not done, and
    # never runs.
    assert stepped.wait(30)
    worker.join(30)
    time.sleep(1.0)
    assert envs[1].closed_at is None


def test_lanes_refused_their_threads_still_close_on_the_blocking_pool(capfd):
    envs = [SlowClosingCartPole(close_delay=0.1) for _ in range(6)]
    server = PyEnvServer(envs)
    _korvex_testing._fail_next_lane_setup(server)
    server.shutdown()
    assert all(e.closed_at is not None for e in envs)
    assert "the lanes close on the blocking pool: runtime error: spawn lane thread: injected failure" in capfd.readouterr().err


def test_closing_a_never_served_lane_server_closes_the_lanes_past_a_failing_one():
    envs = [TinyEnv(), TinyEnv(close_error=RuntimeError("stuck lid")), TinyEnv()]
    server = PyEnvServer(envs)
    with pytest.raises(RuntimeError) as e:
        server.shutdown()
    assert str(e.value) == "runtime error: lane 1: close failed: RuntimeError: stuck lid"
    assert [e.closed for e in envs] == [1, 1, 1]


def test_background_server_removes_its_socket_and_closes_the_environment(tmp_path):
    path = tmp_path / "bg.sock"
    env = TinyEnv()
    server = PyEnvServer(env, f"unix://{path}")
    server.start()
    assert path.is_socket()
    server.shutdown()
    assert not path.exists()
    assert env.closed == 1
    assert server.wait(0) is True


def test_a_hanging_close_gives_its_timeout_text():
    env = TinyEnv(close_delay=3.0)
    server = PyEnvServer(env, options=ServeOptions(close_timeout_seconds=0.5))
    server.start()
    began = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        server.shutdown()
    assert str(e.value) == "serve failed: close timed out after 500ms"
    assert time.monotonic() - began < 2.5
    assert server.wait(0) is True


def test_a_hanging_close_of_a_never_served_server_gives_its_timeout_text():
    server = PyEnvServer(TinyEnv(close_delay=3.0), options=ServeOptions(close_timeout_seconds=0.0015))
    began = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        server.shutdown()
    assert str(e.value) == "close timed out after 1ms"
    assert time.monotonic() - began < 2.5


def test_default_close_timeout_is_five_seconds():
    env = TinyEnv(close_delay=8.0)
    server = PyEnvServer(env)
    server.start()
    began = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        server.shutdown()
    assert str(e.value) == "serve failed: close timed out after 5000ms"
    assert 4.5 < time.monotonic() - began < 7.5


def test_a_failing_close_of_a_background_server_is_raised_once():
    server = PyEnvServer(TinyEnv(close_error=ValueError("bad")))
    server.start()
    with pytest.raises(RuntimeError) as e:
        server.shutdown()
    assert str(e.value) == "serve failed: [Internal] close failed: ValueError: bad"
    assert server.wait() is True


def test_idle_timeout_stops_a_background_server_by_itself():
    env = TinyEnv()
    server = PyEnvServer(env, options=ServeOptions(idle_timeout_seconds=0.3))
    server.start()
    assert server.wait(10.0) is True
    assert env.closed == 1


def test_dropping_a_started_server_returns_at_once_and_still_closes_the_environment(tmp_path):
    path = tmp_path / "dropped.sock"
    env = TinyEnv(close_delay=0.5)
    server = PyEnvServer(env, f"unix://{path}")
    server.start()
    began = time.monotonic()
    del server
    assert time.monotonic() - began < 0.4
    deadline = time.monotonic() + 10
    while (env.closed == 0 or path.exists()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert env.closed == 1 and not path.exists()


def test_dropping_a_server_that_never_served_closes_the_environment():
    env = TinyEnv()
    server = PyEnvServer(env)
    del server
    assert env.closed == 1


# ---------------------------------------------------------------------------
# Faults


def test_a_failed_background_start_leaves_the_server_stopped(tmp_path):
    path = tmp_path / "spawn.sock"
    env = TinyEnv()
    server = PyEnvServer(env, f"unix://{path}")
    _korvex_testing._fail_next_server_thread_spawn(server)
    with pytest.raises(RuntimeError) as e:
        server.start()
    assert str(e.value).startswith("failed to spawn server thread: ")
    # Nothing will ever run: waiting ends at once, and what the server held
    # has been released.
    assert server.wait(5.0) is True
    assert env.closed == 1 and not path.exists()
    with pytest.raises(RuntimeError) as e:
        server.start()
    assert str(e.value) == "start() called after the server has been stopped"


def test_a_failed_lane_set_up_closes_the_environments_and_removes_the_socket(tmp_path):
    path = tmp_path / "lanes.sock"
    envs = [TinyEnv(), TinyEnv()]
    server = PyEnvServer(envs, f"unix://{path}")
    _korvex_testing._fail_next_lane_setup(server)
    server.start()
    with pytest.raises(RuntimeError) as e:
        server.wait(10.0)
    assert str(e.value) == "serve failed: runtime error: spawn lane thread: injected failure"
    assert [e.closed for e in envs] == [1, 1]
    assert not path.exists()


# ---------------------------------------------------------------------------
# Threads and profiling


def test_background_server_thread_is_named():
    server = PyEnvServer(TinyEnv())
    server.start()
    try:
        # The thread names itself as it starts, which may be after start()
        # returns.
        deadline = time.monotonic() + 30
        while True:
            names = set()
            for task in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{task}/comm") as f:
                        names.add(f.read().strip())
                except FileNotFoundError:  # a thread that ended meanwhile
                    pass
            if "korvex-env-serv" in names or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert "korvex-env-serv" in names  # "korvex-env-server" cut to 15 bytes
    finally:
        server.shutdown()


SLOW_START_SECONDS = 3.0


@pytest.mark.parametrize("kind, transport", [("lanes", "tcp"), ("vector", "unix")])
def test_a_client_connecting_as_soon_as_start_returns_is_answered_however_late_serving_began(
        tmp_path, kind, transport):
    # The serving thread is held back before it serves, as a loaded machine
    # may hold it. The address is bound from construction on, so the client's
    # connection is taken either way; only a server that serves answers its
    # handshake, and start() returns only once this one does.
    address = None if transport == "tcp" else f"unix://{tmp_path / 'slow.sock'}"
    if kind == "lanes":
        server, client_class, lanes = PyEnvServer(TinyEnv(), address), PyEnvClient, 1
    else:
        server, client_class, lanes = PyVectorEnvServer(PlainVector(num_envs=3), address), PyVectorEnvClient, 3
    _korvex_testing._delay_next_serving(server, SLOW_START_SECONDS)
    try:
        began = time.monotonic()
        server.start()
        assert time.monotonic() - began >= SLOW_START_SECONDS - 0.1
        # Well below the delay: a client of a server that was not yet
        # serving would give up before it began to.
        client = client_class(server.address(), connect_timeout_seconds=SLOW_START_SECONDS / 2)
        assert client.handshake().num_envs == lanes
        client.close()
    finally:
        server.shutdown()


def test_a_shutdown_while_start_waits_for_serving_to_begin_stops_the_server(tmp_path):
    path = tmp_path / "stopped.sock"
    env = TinyEnv()
    server = PyEnvServer(env, f"unix://{path}")
    _korvex_testing._delay_next_serving(server, 1.0)
    outcome = {}

    def start():
        try:
            outcome["start"] = server.start()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            outcome["start"] = e

    thread = threading.Thread(target=start)
    thread.start()
    # Until start() has taken the server over (wait() refuses a server not
    # yet started); the serving thread is then still held back.
    deadline = time.monotonic() + 30
    while True:
        try:
            assert server.wait(0) is False
            break
        except RuntimeError:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    server.shutdown()
    thread.join(30)
    assert not thread.is_alive() and outcome["start"] is None
    assert server.wait(0) is True
    assert env.closed == 1 and not path.exists()


def test_profiling_announces_itself_and_summarises_phases_at_close(tmp_path):
    script = textwrap.dedent(
        """
        import gymnasium as gym
        from korvex._korvex import PyEnvServer
        server = PyEnvServer(gym.make("CartPole-v1"))
        server.start()
        server.shutdown()
        """
    )
    env = dict(os.environ, KORVEX_PROFILE="yes", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "Korvex profiling enabled process_role=env_server" in proc.stderr
    assert "profiling summary process_role=env_server phase=server.close.total count=1" in proc.stderr
    # Only the accepted true values switch profiling on.
    env["KORVEX_PROFILE"] = "True"
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "profiling" not in proc.stderr


def test_importing_the_module_starts_no_thread_and_lists_its_names_in_order():
    script = textwrap.dedent(
        """
        import os, threading
        before = len(os.listdir("/proc/self/task"))
        import korvex._korvex as k
        after = len(os.listdir("/proc/self/task"))
        print(after - before)
        print(k.__all__)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    started, names = proc.stdout.strip().splitlines()
    assert started == "0"
    names = ast.literal_eval(names)
    assert names[:5] == ["__version__", "__build__", "KorvexException", "ProtocolException", "EnvironmentException"]
    spaces = ["space_spec_from_gym_space", "box_space_spec", "discrete_space_spec", "multi_binary_space_spec",
              "multi_discrete_space_spec", "text_space_spec", "dict_space_spec", "tuple_space_spec"]
    servers = ["ServeOptions", "PyEnvServer", "PyVectorEnvServer"]
    start = names.index(spaces[0])
    assert names[start:start + len(spaces) + len(servers)] == spaces + servers
    assert len(names) == len(set(names)) and "_testing" not in names
    for cls in servers:
        assert getattr(_korvex, cls).__module__ == "korvex._korvex"


def test_shutdown_from_another_thread_ends_a_foreground_serve():
    import threading

    env = TinyEnv()
    server = PyEnvServer(env)
    outcome = {}

    def run():
        try:
            outcome["result"] = server.serve()
        except BaseException as e:  # noqa: BLE001 - reported through the assertion below
            outcome["error"] = e

    runner = threading.Thread(target=run)
    runner.start()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            server.wait(0)
        except RuntimeError as e:
            if str(e) == "wait() called while serve() is already running in the foreground":
                break
        time.sleep(0.01)
    else:
        pytest.fail("serve() never started")
    server.shutdown()
    runner.join(20)
    assert not runner.is_alive()
    assert outcome == {"result": None}
    assert env.closed == 1
    assert server.wait(0) is True


# ---------------------------------------------------------------------------
# Shutdown against environments and files that do not behave


def test_shutdown_is_bounded_by_its_timeouts_while_a_step_never_returns():
    release = threading.Event()
    stepping = threading.Event()

    class StuckEnv(TinyEnv):
        def step(self, action):
            stepping.set()
            release.wait(60)
            return super().step(action)

    server = PyEnvServer(StuckEnv(), options=ServeOptions(drain_timeout_seconds=1, close_timeout_seconds=1))
    server.start()
    client = _korvex.PyEnvClient(server.address(), request_timeout_seconds=0)
    client.reset()
    outcome = {}

    def stepper():
        try:
            client.step(1)
        except Exception as e:  # the server goes away under the step
            outcome["error"] = e

    worker = threading.Thread(target=stepper, daemon=True)
    worker.start()
    try:
        # The step is inside the environment: the drain has a session to wait for.
        assert stepping.wait(30)
        began = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^serve failed: close timed out after 1000ms$"):
            server.shutdown()
        # Drain (1 s) and close (1 s) bound it; the step goes on by itself.
        assert time.monotonic() - began < 4.0
    finally:
        release.set()
    worker.join(10)
    assert "error" in outcome


@pytest.mark.parametrize("replacement", ["regular file", "another server"])
def test_shutdown_leaves_whatever_replaced_its_socket_file(tmp_path, replacement):
    path = tmp_path / "env.sock"
    server = PyEnvServer(TinyEnv(), f"unix://{path}")
    server.start()
    path.unlink()
    other = None
    try:
        if replacement == "regular file":
            path.write_text("keep me")
        else:
            other = PyEnvServer(TinyEnv(), f"unix://{path}")
            other.start()
        server.shutdown()
        if other is None:
            assert path.read_text() == "keep me"
        else:
            assert path.is_socket()
            client = _korvex.PyEnvClient(other.address())
            client.reset()
            client.close()
    finally:
        if other is not None:
            other.shutdown()
    if other is not None:
        assert not path.exists()


def test_a_unix_socket_path_with_a_nul_byte_is_refused(tmp_path):
    path = tmp_path / "env.sock"
    with pytest.raises(Exception, match="unix socket path cannot contain a NUL byte"):
        PyEnvServer(TinyEnv(), f"unix://{path}\0tail")
    assert not path.exists()
