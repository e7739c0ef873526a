"""Python environments served over the environment service: real Gymnasium
environments and small in-test ones, on TCP and Unix sockets, driven by a
grpcio client in a process of its own."""

import base64
import os
import struct
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import _korvex_testing
from korvex import _korvex
from korvex._korvex import PyEnvServer, PyModel, PyVectorEnvClient, PyVectorEnvServer, ServeOptions

import wire_helpers as wire

WARNING_KEY = "korvex.conformance.warning"


# ---------------------------------------------------------------------------
# Environments


class DictObsEnv(gym.Env):
    """Dict observations (a Discrete mode and a Box position), Discrete actions."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, render_mode=None, frame=None):
        self.observation_space = gym.spaces.Dict(
            {"pos": gym.spaces.Box(-1.0, 1.0, shape=(3,), dtype=np.float32), "mode": gym.spaces.Discrete(4)}
        )
        self.action_space = gym.spaces.Discrete(3)
        self.render_mode = render_mode
        self.frame = frame
        self.t = 0
        self.actions = []
        self.reset_calls = []
        self.closed = 0

    def _obs(self):
        return {"pos": np.full(3, self.t / 10.0, dtype=np.float32), "mode": self.t % 4}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.reset_calls.append({"seed": seed, "options": options})
        self.t = 0
        return self._obs(), {"started": True}

    def step(self, action):
        self.actions.append(int(action))
        self.t += 1
        return self._obs(), float(action), self.t >= 3, False, {"t": self.t}

    def render(self):
        return self.frame

    def close(self):
        self.closed += 1


class BoundedEnv(gym.Env):
    """Box(-1, 1) actions and observations; the observation it returns is set
    by the test, so it can leave its space on purpose."""

    def __init__(self, obs_value=0.0, info=None):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, shape=(2,), dtype=np.float32)
        self.action_space = gym.spaces.Box(-1.0, 1.0, shape=(2,), dtype=np.float32)
        self.obs_value = obs_value
        self.info = info
        self.steps = 0

    def reset(self, *, seed=None, options=None):
        return np.full(2, self.obs_value, dtype=np.float32), {}

    def step(self, action):
        self.steps += 1
        return np.full(2, self.obs_value, dtype=np.float32), 0.5, False, False, self.info

    def close(self):
        pass


class LegacyEnv:
    """Old Gym conventions: reset() returns the observation alone and step()
    returns (observation, reward, done, info)."""

    def __init__(self, done_at=2, time_limit=True):
        self.observation_space = gym.spaces.Discrete(10)
        self.action_space = gym.spaces.Discrete(2)
        self.done_at = done_at
        self.time_limit = time_limit
        self.t = 0

    def reset(self, seed=None):
        self.t = 0
        return 0

    def step(self, action):
        self.t += 1
        done = self.t >= self.done_at
        info = {"TimeLimit.truncated": True} if (done and self.time_limit) else {}
        return self.t, 2.0, done, info

    def close(self):
        pass


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values).hex()


# ---------------------------------------------------------------------------
# Single environments


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_cartpole_handshakes_resets_and_steps_over_tcp_and_unix(generated, started_servers, tmp_path, transport):
    address = None if transport == "tcp" else f"unix://{tmp_path}/cartpole.sock"
    server = started_servers(PyEnvServer(gym.make("CartPole-v1"), address))
    if transport == "tcp":
        assert server.address().startswith("tcp://127.0.0.1:")
        assert not server.address().endswith(":0")
    else:
        assert server.address() == f"unix://{tmp_path}/cartpole.sock"
        assert (tmp_path / "cartpole.sock").is_socket()

    hs, reset, step1, step2 = wire.run_script(
        generated,
        server.address(),
        [{"op": "handshake"}, {"op": "reset", "seeds": [7]},
         {"op": "step", "leaves": [wire.i64_leaf(1)]}, {"op": "step", "leaves": [wire.i64_leaf(0)]}],
    )
    assert hs["compatible"] and hs["component"] == "korvex-env"
    assert (hs["id"], hs["num_envs"], hs["observation_kind"], hs["action_kind"]) == ("CartPole-v1", 1, "box", "discrete")
    assert hs["autoreset_mode"] == 3  # DISABLED: CartPole names no autoreset mode

    local = gym.make("CartPole-v1")
    expected_obs, _ = local.reset(seed=7)
    assert reset["kind"] == "reset"
    assert wire.f32_values(reset["leaves"][0]) == pytest.approx(expected_obs.tolist())
    for action, result in ((1, step1), (0, step2)):
        expected_obs, reward, terminated, truncated, _ = local.step(action)
        assert result["kind"] == "step"
        assert wire.f32_values(result["leaves"][0]) == pytest.approx(expected_obs.tolist())
        assert result["rewards"] == [reward]
        assert result["terminated"] == [int(terminated)] and result["truncated"] == [int(truncated)]
        assert result["user_ns"] > 0


def test_dict_observations_travel_as_one_leaf_per_key(generated, started_servers):
    env = DictObsEnv()
    server = started_servers(PyEnvServer(env))
    reset, step = wire.run_script(
        generated, server.address(),
        [{"op": "reset", "seeds": [3]}, {"op": "step", "leaves": [wire.i64_leaf(2)]}],
    )
    # Leaves in key order: "mode" (Discrete, int64), then "pos" (3 x float32).
    assert reset["leaves"] == [wire.i64_leaf(0), f32(0.0, 0.0, 0.0)]
    assert reset["infos"] == {"started": True}
    assert step["leaves"] == [wire.i64_leaf(1), f32(0.1, 0.1, 0.1)]
    assert step["rewards"] == [2.0] and step["infos"] == {"t": 1}
    assert env.actions == [2]
    assert env.reset_calls == [{"seed": 3, "options": None}]


def test_legacy_four_value_steps_are_normalised(generated, started_servers):
    truncating = LegacyEnv(done_at=2, time_limit=True)
    terminating = LegacyEnv(done_at=2, time_limit=False)
    results = {}
    for name, env in (("truncating", truncating), ("terminating", terminating)):
        server = started_servers(PyEnvServer(env))
        results[name] = wire.run_script(
            generated, server.address(),
            [{"op": "reset"}, {"op": "step", "leaves": [wire.i64_leaf(0)]}, {"op": "step", "leaves": [wire.i64_leaf(0)]}],
        )
    reset, first, second = results["truncating"]
    assert reset["leaves"] == [wire.i64_leaf(0)] and reset["infos"] == {}
    assert (first["terminated"], first["truncated"], first["rewards"]) == ([0], [0], [2.0])
    # done with TimeLimit.truncated: truncated, not terminated.
    assert (second["terminated"], second["truncated"]) == ([0], [1])
    _, _, second = results["terminating"]
    assert (second["terminated"], second["truncated"]) == ([1], [0])


def test_each_lane_of_a_list_is_its_own_environment(generated, started_servers):
    envs = [DictObsEnv(), DictObsEnv()]
    server = started_servers(PyEnvServer(envs))
    assert server.env_contract.num_envs == 2
    reset, step = wire.run_script(
        generated, server.address(),
        [{"op": "reset", "seeds": [1, 2]}, {"op": "step", "leaves": [wire.i64_leaf(1, 2)]}],
    )
    assert reset["kind"] == "reset" and step["kind"] == "step"
    assert step["rewards"] == [1.0, 2.0]
    assert [e.actions for e in envs] == [[1], [2]]
    assert [e.reset_calls[0]["seed"] for e in envs] == [1, 2]


def test_lanes_whose_steps_wait_inside_python_for_each_other_both_finish(generated, started_servers):
    # Each lane calls into Python from its own thread; a step may wait there,
    # the interpreter lock released, for another lane's step to arrive.
    meet = threading.Barrier(2, timeout=30)

    class Meeting(DictObsEnv):
        def step(self, action):
            meet.wait()
            return super().step(action)

    server = started_servers(PyEnvServer([Meeting(), Meeting()]))
    for _ in range(3):
        reset, step = wire.run_script(
            generated, server.address(),
            [{"op": "reset", "seeds": [1, 2]}, {"op": "step", "leaves": [wire.i64_leaf(1, 2)]}],
        )
        assert step["kind"] == "step" and step["rewards"] == [1.0, 2.0], step
    assert not meet.broken


def test_many_more_lanes_than_processors_waiting_inside_python_for_each_other_all_finish(generated, started_servers):
    # More lanes than may poll for their turn at the interpreter: most of them
    # sleep in the queue for it, and every one must still get in while the
    # others wait inside their steps with the lock released.
    lanes = 3 * (os.cpu_count() or 1) + 4
    meet = threading.Barrier(lanes, timeout=60)

    class Meeting(DictObsEnv):
        def step(self, action):
            meet.wait()
            return super().step(action)

    server = started_servers(PyEnvServer([Meeting() for _ in range(lanes)]))
    actions = [1 + lane % 2 for lane in range(lanes)]
    for _ in range(3):
        reset, step = wire.run_script(
            generated, server.address(),
            [{"op": "reset", "seeds": list(range(1, lanes + 1))},
             {"op": "step", "leaves": [wire.i64_leaf(*actions)]}],
        )
        assert step["kind"] == "step" and step["rewards"] == [float(a) for a in actions], step
    assert not meet.broken


def test_many_more_lanes_than_processors_whose_steps_keep_the_interpreter_busy_all_finish_exactly(started_servers):
    # Steps that hold the interpreter lock throughout, from many more lanes
    # than processors, with the policy in the same process: most waiters
    # sleep in line for their turn, overdue ones have turns reserved and
    # handed to them. A turn handed to nobody, or a sleeper never woken,
    # stalls the run; every episode must come back whole.
    lanes = 4 * (os.cpu_count() or 1)
    length = 30

    class Busy(gym.Env):
        observation_space = gym.spaces.Box(0.0, 1e6, (1,), np.float64)
        action_space = gym.spaces.Discrete(4)

        def __init__(self):
            self.steps = 0

        def reset(self, *, seed=None, options=None):
            super().reset(seed=seed)
            self.t, self.base = 0, float(seed)
            return np.array([self.base]), {}

        def step(self, action):
            sum(range(3000))  # about as long as a light simulator's step, lock held
            self.t += 1
            self.steps += 1
            return np.array([self.base + self.t]), float(action), self.t >= length, False, {}

    envs = [Busy() for _ in range(lanes)]
    server = started_servers(PyEnvServer(envs))
    episodes = 3 * lanes
    report = PyModel(lambda obs, context: int(np.asarray(obs).reshape(-1)[0]) % 4).run_local_for_episodes(
        server.address(), episodes, seeds=list(range(episodes)), max_episode_seconds=120
    )
    got = sorted((e["seed"], e["steps"], e["reward"]) for e in report["episodes"])
    # Seed s observes s, s+1, ...; the policy answers (s + t) % 4 at step t.
    assert got == [(s, length, float(sum((s + t) % 4 for t in range(length)))) for s in range(episodes)]
    assert sum(env.steps for env in envs) == episodes * length


# A simulator subprocess: answers each line on its standard input with one
# line, a given number of seconds after it came.
SIMULATOR = (
    "import sys, time\n"
    "wait = float(sys.argv[1])\n"
    "for line in sys.stdin.buffer:\n"
    "    time.sleep(wait)\n"
    "    sys.stdout.buffer.write(b'ok\\n')\n"
    "    sys.stdout.buffer.flush()\n"
)


@pytest.mark.parametrize("lanes", [4, 12])
def test_lanes_whose_steps_wait_on_a_pipe_wait_side_by_side(started_servers, lanes):
    # Each lane's step asks a simulator subprocess of its own over a pipe and
    # waits in the read, the interpreter lock let go: a turn at the lock
    # whose holder sleeps there must not hold the other lanes back. Every
    # step notes how many other lanes were inside their waits when it began
    # its own; were the lanes' steps served one after another, none would
    # ever be. How often they wait side by side depends on how soon a
    # waiting lane gets a processor, which a busy machine delays: that is
    # the benchmark's to measure, not this test's.
    wait_seconds = 0.0003
    length = 25
    inside = []  # lanes inside their waits; list.append/remove hold the interpreter lock
    began = []  # for each wait begun: how many other lanes were inside theirs

    class PipeEnv(gym.Env):
        observation_space = gym.spaces.Box(-1e6, 1e6, (1,), np.float64)
        action_space = gym.spaces.Discrete(2)

        def __init__(self):
            self.simulator = subprocess.Popen([sys.executable, "-c", SIMULATOR, repr(wait_seconds)],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

        def reset(self, *, seed=None, options=None):
            super().reset(seed=seed)
            self.t = 0
            return np.array([float(seed)]), {}

        def step(self, action):
            began.append(len(inside))
            inside.append(self)
            os.write(self.simulator.stdin.fileno(), b"step\n")
            reply = b""
            while not reply.endswith(b"\n"):
                part = os.read(self.simulator.stdout.fileno(), 16)
                assert part, "the simulator ended"
                reply += part
            inside.remove(self)
            self.t += 1
            return np.array([float(self.t)]), float(action), self.t >= length, False, {}

        def close(self):
            self.simulator.stdin.close()
            self.simulator.wait(10)
            self.simulator.stdout.close()

    envs = [PipeEnv() for _ in range(lanes)]
    try:
        server = started_servers(PyEnvServer(envs))
        episodes = 2 * lanes
        report = PyModel(lambda obs, context: 1).run_local_for_episodes(
            server.address(), episodes, seeds=list(range(episodes)), max_episode_seconds=120
        )
        assert sorted(e["steps"] for e in report["episodes"]) == [length] * episodes
    finally:
        for env in envs:
            if env.simulator.poll() is None:
                env.simulator.kill()
    assert len(began) == episodes * length
    beside = sum(1 for n in began if n > 0)
    assert beside > 0, f"none of {len(began)} waits began while another lane was inside its own"


def test_environment_and_policy_code_and_what_it_starts_keep_the_processes_processors(started_servers):
    # korvex never moves the threads that run user code: inside env.step and
    # inside predict_fn the thread runs on the processors the process has, and
    # so does a thread started there (a worker pool, torch's threads).
    own = os.sched_getaffinity(0)
    seen = []  # (where, the calling thread's set, the set of a thread it started)

    def record(where):
        started = {}
        thread = threading.Thread(target=lambda: started.setdefault("set", os.sched_getaffinity(0)))
        thread.start()
        thread.join()
        seen.append((where, os.sched_getaffinity(0), started["set"]))

    class Recording(gym.Env):
        observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            super().reset(seed=seed)
            self.t = 0
            return np.zeros(1, np.float32), {}

        def step(self, action):
            self.t += 1
            if self.t % 10 == 0:
                record("env.step")
            return np.zeros(1, np.float32), 1.0, self.t >= 60, False, {}

    calls = [0]

    def policy(obs, context):
        calls[0] += 1
        if calls[0] % 10 == 0:
            record("predict_fn")
        return 0

    server = started_servers(PyEnvServer([Recording() for _ in range(4)]))
    report = PyModel(policy).run_local_for_episodes(server.address(), 12, seeds=list(range(12)))
    assert len(report["episodes"]) == 12
    assert {where for where, _, _ in seen} == {"env.step", "predict_fn"}
    moved = [(where, mine, theirs) for where, mine, theirs in seen if mine != own or theirs != own]
    assert not moved, f"the process runs on {sorted(own)}; seen elsewhere: {moved[:3]}"


def test_a_step_error_of_the_environment_reaches_the_client_as_internal(generated, started_servers):
    class Failing(DictObsEnv):
        def step(self, action):
            raise ValueError("the pole fell over")

    server = started_servers(PyEnvServer(Failing()))
    _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [wire.i64_leaf(1)]}])
    assert step["kind"] == "error"
    assert step["code"] == "ENV_ERROR_CODE_INTERNAL" and step["recoverable"] is False
    assert step["message"] == "step failed: ValueError: the pole fell over"


# ---------------------------------------------------------------------------
# Validation


def test_strict_policy_refuses_an_action_outside_its_space_without_stepping(generated, started_servers, monkeypatch):
    monkeypatch.setenv("KORVEX_VALIDATION_POLICY", "  STRICT ")
    env = BoundedEnv()
    server = started_servers(PyEnvServer(env))
    _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [f32(3.0, 0.0)]}])
    assert step["kind"] == "error"
    assert step["code"] == "ENV_ERROR_CODE_INVALID_ACTION" and step["recoverable"] is True
    assert step["message"].startswith("$: ")
    assert env.steps == 0


def test_strict_policy_refuses_an_observation_outside_its_space_after_stepping(generated, started_servers, monkeypatch):
    monkeypatch.setenv("KORVEX_VALIDATION_POLICY", "strict")
    env = BoundedEnv(obs_value=5.0)
    server = started_servers(PyEnvServer(env))
    _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [f32(0.0, 0.0)]}])
    assert step["kind"] == "error"
    assert step["code"] == "ENV_ERROR_CODE_INTERNAL" and step["recoverable"] is False
    assert env.steps == 1


def test_warn_policy_reports_each_mismatch_once_in_the_info(generated, started_servers, monkeypatch):
    monkeypatch.setenv("KORVEX_VALIDATION_POLICY", "warn")
    env = BoundedEnv(obs_value=5.0, info=None)
    server = started_servers(PyEnvServer(env))
    reset, first, second = wire.run_script(
        generated, server.address(),
        [{"op": "reset"}, {"op": "step", "leaves": [f32(3.0, 0.0)]}, {"op": "step", "leaves": [f32(3.0, 0.0)]}],
    )
    assert first["kind"] == "step" and env.steps == 2
    [observation_warning] = reset["infos"][WARNING_KEY]
    [action_warning] = first["infos"][WARNING_KEY]
    assert (observation_warning["kind"], action_warning["kind"]) == ("observation", "action")
    for w in (observation_warning, action_warning):
        assert w["path"] == "$" and w["detail"].startswith("$: ")
    # The environment's step info was None: the warning is the whole info.
    assert set(first["infos"]) == {WARNING_KEY}
    # The same mismatches again: nothing new to report.
    assert WARNING_KEY not in second["infos"]


def bounded_lanes(obs_value):
    return PyEnvServer([BoundedEnv(obs_value=obs_value) for _ in range(2)])


def bounded_vector(obs_value):
    return PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: BoundedEnv(obs_value=obs_value, info={})] * 2))


@pytest.mark.parametrize("make_server", [bounded_lanes, bounded_vector], ids=["lanes", "vector"])
@pytest.mark.parametrize("changed", ["before_start", "after_start"])
@pytest.mark.parametrize("created, later", [("strict", "off"), ("off", "strict")])
def test_the_policy_named_when_the_server_is_created_holds_for_all_its_serving(
    generated, started_servers, monkeypatch, make_server, changed, created, later
):
    monkeypatch.setenv("KORVEX_VALIDATION_POLICY", created)
    server = make_server(5.0)  # every observation leaves Box(-1, 1)
    if changed == "before_start":
        monkeypatch.setenv("KORVEX_VALIDATION_POLICY", later)
        started_servers(server)
    else:
        started_servers(server)
        monkeypatch.setenv("KORVEX_VALIDATION_POLICY", later)
    reset, bad_action, good_action = wire.run_script(
        generated, server.address(),
        [{"op": "reset"},
         {"op": "step", "leaves": [f32(3.0, 0.0, 0.0, 0.0)]},
         {"op": "step", "leaves": [f32(0.0, 0.0, 0.0, 0.0)]}],
    )
    if created == "strict":
        for observed in (reset, good_action):
            assert observed["kind"] == "error", observed
            assert observed["code"] == "ENV_ERROR_CODE_INTERNAL" and observed["recoverable"] is False
        assert bad_action["kind"] == "error", bad_action
        assert bad_action["code"] == "ENV_ERROR_CODE_INVALID_ACTION" and bad_action["recoverable"] is True
    else:
        for result in (reset, bad_action, good_action):
            assert result["kind"] in ("reset", "step"), result
            assert WARNING_KEY not in (result["infos"] or {})


# ---------------------------------------------------------------------------
# Reset options and seeds


def test_reset_options_reach_a_reset_that_takes_them(generated, started_servers):
    env = DictObsEnv()
    server = started_servers(PyEnvServer(env))
    wire.run_script(generated, server.address(), [{"op": "reset", "options": {"level": 2, "name": "x"}}, {"op": "reset"}])
    assert env.reset_calls == [{"seed": None, "options": {"level": 2, "name": "x"}}, {"seed": None, "options": None}]


def test_reset_options_are_left_out_for_a_reset_without_them(generated, started_servers):
    class SeedOnly(DictObsEnv):
        def reset(self, seed=None):
            self.reset_calls.append({"seed": seed})
            return self._obs(), {}

    env = SeedOnly()
    server = started_servers(PyEnvServer(env))
    reset, _ = wire.run_script(generated, server.address(),
                               [{"op": "reset", "seeds": [4], "options": {"a": 1}}, {"op": "reset", "options": {}}])
    assert reset["kind"] == "reset"
    assert env.reset_calls == [{"seed": 4}, {"seed": None}]


# ---------------------------------------------------------------------------
# Render


@pytest.mark.parametrize("layout", ["hwc", "chw", "grey"])
def test_rendered_frames_arrive_as_png(generated, started_servers, layout):
    rng = np.random.default_rng(5)
    image = rng.integers(0, 256, size=(6, 5, 3), dtype=np.uint8)
    frame = {"hwc": image, "chw": np.ascontiguousarray(image.transpose(2, 0, 1)), "grey": image[:, :, 0]}[layout]
    server = started_servers(PyEnvServer(DictObsEnv(render_mode="rgb_array", frame=frame)))
    _, render = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "render"}])
    assert render["kind"] == "render"
    width, height, colour, rows = wire.decode_png(base64.b64decode(render["frame"]))
    assert (width, height) == (5, 6)
    expected = image[:, :, 0] if layout == "grey" else image
    assert colour == (0 if layout == "grey" else 2)
    assert rows == [expected[y].tobytes() for y in range(6)]


def test_a_frame_that_is_not_an_image_renders_nothing(generated, started_servers):
    server = started_servers(PyEnvServer(DictObsEnv(render_mode="rgb_array", frame=np.zeros((2, 4, 4, 3), np.uint8))))
    _, render = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "render"}])
    assert render["kind"] == "render" and render["frame"] is None


def test_every_lane_of_a_list_renders_its_own_frame(generated, started_servers):
    frames = [np.full((2, 2, 3), 10 * (i + 1), np.uint8) for i in range(2)]
    server = started_servers(PyEnvServer([DictObsEnv("rgb_array", f) for f in frames]))
    _, lane0, lane1 = wire.run_script(
        generated, server.address(),
        [{"op": "reset"}, {"op": "render", "env_indices": [0]}, {"op": "render", "env_indices": [1]}],
    )
    for frame, result in ((frames[0], lane0), (frames[1], lane1)):
        assert result["kind"] == "render", result
        _, _, _, rows = wire.decode_png(base64.b64decode(result["frame"]))
        assert rows[0] == frame[0].tobytes()


# ---------------------------------------------------------------------------
# Vector environments


class CountingVectorEnv:
    """A natively vectorised environment (2 lanes, Discrete actions) that
    records how many of its step calls run at once; a step whose first
    action is 1 takes `delay` seconds."""

    def __init__(self, delay=1.0, legacy=False):
        self.num_envs = 2
        self.single_observation_space = gym.spaces.Box(-10.0, 10.0, shape=(1,), dtype=np.float32)
        self.single_action_space = gym.spaces.Discrete(2)
        self.observation_space = gym.spaces.Box(-10.0, 10.0, shape=(2, 1), dtype=np.float32)
        self.action_space = gym.spaces.MultiDiscrete([2, 2])
        self.metadata = {"autoreset_mode": gym.vector.AutoresetMode.NEXT_STEP}
        self.delay = delay
        self.legacy = legacy
        self.active = 0
        self.max_active = 0
        self.lock = threading.Lock()
        self.steps = []
        self.resets = []

    def reset(self, seed=None, options=None):
        self.resets.append(seed)
        return np.zeros((2, 1), np.float32), {}

    def step(self, actions):
        with self.lock:
            self.active += 1
            self.max_active = max(self.max_active, self.active)
        try:
            actions = [int(a) for a in actions]
            self.steps.append(actions)
            if actions[0] == 1:
                time.sleep(self.delay)
            obs = np.array([[float(a)] for a in actions], np.float32)
            if self.legacy:
                infos = {"TimeLimit.truncated": np.array([True, False])}
                return obs, np.array([1.0, 2.0]), np.array([True, True]), infos
            return obs, np.array([1.0, 2.0]), np.array([False, True]), np.array([False, False]), {}
        finally:
            with self.lock:
                self.active -= 1

    def close(self):
        pass


def test_gymnasium_vector_env_steps_all_lanes_at_once(generated, started_servers):
    venv = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 3)
    server = started_servers(PyVectorEnvServer(venv))
    assert server.env_contract.num_envs == 3
    hs, reset, step = wire.run_script(
        generated, server.address(),
        [{"op": "handshake"}, {"op": "reset", "seeds": [1, 2, 3]}, {"op": "step", "leaves": [wire.i64_leaf(0, 1, 1)]}],
    )
    assert hs["num_envs"] == 3 and hs["autoreset_mode"] == 1  # NEXT_STEP
    local = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 3)
    expected, _ = local.reset(seed=[1, 2, 3])
    assert wire.f32_values(reset["leaves"][0]) == pytest.approx(expected.ravel().tolist())
    expected, rewards, *_ = local.step(np.array([0, 1, 1]))
    assert wire.f32_values(step["leaves"][0]) == pytest.approx(expected.ravel().tolist())
    assert step["rewards"] == rewards.tolist()


class ShapedVectorEnv(CountingVectorEnv):
    """Returns the step results `form` gives: one batch array, or the same
    numbers lane by lane as lists."""

    def __init__(self, form, obs):
        super().__init__(delay=0.0)
        self.form = form
        self.obs = obs

    def step(self, actions):
        obs = np.array(self.obs, np.float32)
        rewards, terminated = np.array([0.25, -1.5]), np.array([True, False])
        if self.form == "lists":
            return list(obs), rewards.tolist(), terminated.tolist(), [False, False], {}
        return obs, rewards, terminated, np.array([False, False]), {}


@pytest.mark.parametrize(
    "obs",
    [
        [[1.5], [-2.0]],  # in bounds
        [[1.5], [11.0]],  # the second lane leaves Box(-10, 10)
        [[1.5, -2.0]],  # one row holding both lanes
    ],
)
def test_a_batch_array_and_the_same_lanes_as_lists_give_the_same_reply(generated, started_servers, monkeypatch, obs):
    monkeypatch.setenv("KORVEX_VALIDATION_POLICY", "strict")
    replies = []
    for form in ("array", "lists"):
        server = started_servers(PyVectorEnvServer(ShapedVectorEnv(form, obs)))
        _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [wire.i64_leaf(0, 1)]}])
        # Timings and fresh episode ids differ from run to run.
        replies.append({k: v for k, v in step.items() if not k.endswith("_ns") and k != "episode_ids"})
    assert replies[0] == replies[1]
    if obs == [[1.5], [-2.0]]:
        assert replies[0]["kind"] == "step", replies[0]
        assert wire.f32_values(replies[0]["leaves"][0]) == [1.5, -2.0]
        assert replies[0]["rewards"] == [0.25, -1.5] and replies[0]["terminated"] == [1, 0]
    else:
        assert replies[0]["kind"] == "error", replies[0]


def test_vector_reset_passes_one_seed_as_an_int_and_several_as_a_list(generated, started_servers):
    env = CountingVectorEnv()
    server = started_servers(PyVectorEnvServer(env))
    wire.run_script(generated, server.address(), [{"op": "reset", "seeds": [5, 6]}, {"op": "reset"}])
    assert env.resets == [[5, 6], None]


def test_legacy_vector_steps_take_truncation_from_the_info(generated, started_servers):
    env = CountingVectorEnv(legacy=True)
    server = started_servers(PyVectorEnvServer(env))
    _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [wire.i64_leaf(0, 1)]}])
    assert step["kind"] == "step", step
    assert step["truncated"] == [1, 0] and step["terminated"] == [0, 1]


def test_a_vector_call_abandoned_at_its_deadline_keeps_the_environment_busy(generated, started_servers):
    env = CountingVectorEnv(delay=1.0)
    server = started_servers(PyVectorEnvServer(env))
    _, late, after = wire.run_script(
        generated, server.address(),
        [{"op": "reset"},
         {"op": "step", "leaves": [wire.i64_leaf(1, 0)], "timeout_ms": 200},
         {"op": "step", "leaves": [wire.i64_leaf(0, 0)]}],
    )
    assert late["kind"] == "error" and late["code"] == "ENV_ERROR_CODE_TIMEOUT", late
    assert after["kind"] == "step", after
    # The second step waited for the abandoned Python call instead of
    # entering the environment beside it.
    assert env.max_active == 1
    assert env.steps == [[1, 0], [0, 0]]


def test_vector_server_refuses_a_step_with_the_wrong_number_of_actions(generated, started_servers):
    env = CountingVectorEnv()
    server = started_servers(PyVectorEnvServer(env))
    _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [wire.i64_leaf(0)]}])
    assert step["kind"] == "error" and step["recoverable"] is True
    assert env.steps == []


def test_close_after_an_abandoned_vector_step_waits_for_the_python_call(generated, tmp_path):
    """A shutdown whose drain runs out drops the step still in flight; the
    environment's close must not run beside that step's Python call."""

    class ClosingVectorEnv(CountingVectorEnv):
        def __init__(self):
            super().__init__(delay=1.5)
            self.active_at_close = None

        def close(self):
            with self.lock:
                self.active_at_close = self.active

    env = ClosingVectorEnv()
    server = PyVectorEnvServer(env, options=ServeOptions(drain_timeout_seconds=0.2, close_timeout_seconds=10))
    server.start()
    try:
        client = threading.Thread(
            target=lambda: wire.run_script(
                generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [wire.i64_leaf(1, 0)]}]
            ),
            daemon=True,
        )
        client.start()
        deadline = time.monotonic() + 20
        while env.active == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert env.active == 1, "the slow step never started"
    finally:
        server.shutdown()
    assert env.active_at_close == 0
    assert env.max_active == 1
    client.join(30)


def test_a_vector_call_abandoned_by_its_caller_keeps_the_wrapper_busy_until_python_returns():
    env = CountingVectorEnv(delay=1.0)
    assert _korvex_testing._abandon_vector_step(env, [1, 0], [0, 0], 0.2)
    assert env.steps == [[1, 0], [0, 0]]
    # The second step entered only after the first one's Python call returned.
    assert env.max_active == 1


@pytest.mark.parametrize("native_values, expected", [(False, "ndarray"), (True, "Tensor")])
def test_native_values_choose_the_representation_of_actions(generated, started_servers, native_values, expected):
    class Recording(BoundedEnv):
        def step(self, action):
            self.seen = (type(action).__name__, list(np.asarray(action)))
            return super().step(action)

    env = Recording()
    server = started_servers(PyEnvServer(env, native_values=native_values))
    _, step = wire.run_script(generated, server.address(), [{"op": "reset"}, {"op": "step", "leaves": [f32(0.5, -0.25)]}])
    assert step["kind"] == "step"
    assert env.seen == (expected, [0.5, -0.25])


def test_the_reset_options_warning_is_logged_once_per_process(generated, tmp_path):
    import os
    import subprocess
    import sys
    import textwrap

    child = textwrap.dedent(
        """
        import sys
        import gymnasium as gym
        from korvex._korvex import PyEnvServer

        class SeedOnly(gym.Env):
            observation_space = gym.spaces.Discrete(2)
            action_space = gym.spaces.Discrete(2)
            def reset(self, seed=None):
                return 0, {}
            def step(self, action):
                return 0, 0.0, False, False, {}
            def close(self):
                pass

        servers = [PyEnvServer(SeedOnly()), PyEnvServer(SeedOnly())]
        for s in servers:
            s.start()
        print(" ".join(s.address() for s in servers), flush=True)
        sys.stdin.readline()
        for s in servers:
            s.shutdown()
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", child], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))
    try:
        addresses = proc.stdout.readline().split()
        for address in addresses:
            results = wire.run_script(generated, address, [{"op": "reset", "options": {"a": 1}}] * 2)
            assert [r["kind"] for r in results] == ["reset", "reset"]
        _, err = proc.communicate("done\n", timeout=60)
    finally:
        proc.kill()
    message = ("reset options were requested but this environment's reset() takes no options parameter; "
               "resetting without them")
    assert err.count(message) == 1, err
