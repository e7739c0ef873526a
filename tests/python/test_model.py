"""The Python model: a policy evaluated against a served CartPole with
PyModel.run_local_for_episodes, interrupted with Ctrl-C, served with
PyModel.serve and reached through PyModelClient (chunks, episode context,
the native-chunk check), and predict_seed."""

import gc


import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import types
import weakref

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs.classic_control.cartpole import CartPoleEnv

import _korvex_testing as T
import korvex._korvex
from korvex._korvex import (AdapterPlan, PyEnvServer, PyModel, PyModelClient, PyVectorEnvServer, ServeOptions,
                            adapters_resolve, predict_seed)
from wire_helpers import run_model_script, run_script
from model_serving import connect, serve_model

LANES = 4
EPISODE_KEYS = [
    "index", "env_index", "seed", "trial", "steps", "reward", "terminated", "truncated", "success",
    "duration_s", "predict_ms", "step_ms",
]
TELEMETRY_KEYS = ["op", "component", "metric", "unit", "count", "avg", "p50", "p95", "p99"]


def lean_policy(obs, context):
    """Push the cart toward the pole's lean: deterministic, one lane or many."""
    a = np.asarray(obs, dtype=np.float64)
    if a.ndim == 1:
        return int(a[2] + 0.5 * a[3] > 0)
    return [int(x) for x in (a[:, 2] + 0.5 * a[:, 3] > 0)]


@pytest.fixture
def cartpole(started_servers):
    """A served CartPole-v1 with LANES lanes; its address."""

    def serve(lanes=LANES, address=None):
        return started_servers(PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], address=address)).address()

    return serve


@pytest.fixture
def cartpole_contract():
    """A one-lane CartPole-v1 contract, as the model client is given it."""
    server = PyEnvServer([gym.make("CartPole-v1")])
    contract = server.env_contract
    server.shutdown()
    return contract


# ---------------------------------------------------------------- the report dict


def test_report_dict_fields_and_run_wide_averages():
    import _korvex_testing

    episodes = [
        (None, None, 1, 10, 10.0, 1234, 2, True, False, None),
        (-5, 2**64 - 1, 2, 3, -0.5, 0, 0, False, True, True),
    ]
    telemetry = [
        ("env.reset", "local-env", "rpc.total", 0, 2, 9.0, 9.0, 9.0, 9.0),
        ("model.predict", "local-model", "rpc.total", 0, 13, 1.5, 1.0, 2.0, 3.0),
        ("model.predict", "local-model", "rpc.total", 0, 13, 7.5, 7.0, 7.0, 7.0),
        ("env.step", "local-env", "bytes.out", 1, 13, 64.0, 64.0, 64.0, 64.0),
        ("env.step", "local-env", "rpc.total", 2, 13, 0.25, 0.2, 0.3, 0.4),
    ]
    report = _korvex_testing.model_report_dict(episodes, telemetry)
    assert list(report) == ["episodes", "telemetry"]
    first, second = report["episodes"]
    assert first == {
        "index": 1, "env_index": 2, "seed": None, "trial": None, "steps": 10, "reward": 10.0,
        "terminated": True, "truncated": False, "success": None, "duration_s": 1.234,
        "predict_ms": 1.5, "step_ms": 0.25,
    }
    assert list(first) == EPISODE_KEYS
    assert (second["seed"], second["trial"], second["success"]) == (-5, 2**64 - 1, True)
    assert [t["unit"] for t in report["telemetry"]] == ["ms", "ms", "ms", "bytes", "count"]
    assert report["telemetry"][1] == {
        "op": "model.predict", "component": "local-model", "metric": "rpc.total", "unit": "ms", "count": 13,
        "avg": 1.5, "p50": 1.0, "p95": 2.0, "p99": 3.0,
    }

    bare = _korvex_testing.model_report_dict(episodes[:1], [])
    assert bare["telemetry"] == []
    assert (bare["episodes"][0]["predict_ms"], bare["episodes"][0]["step_ms"]) == (0.0, 0.0)


# ---------------------------------------------------------------- local runs


def test_run_local_for_episodes_reports_every_seeded_episode_and_the_telemetry(cartpole):
    address = cartpole()
    seeds = [11, 12, 13, 14, 15, 16]
    report = PyModel(lean_policy).run_local_for_episodes(address, len(seeds), seeds=seeds)

    assert list(report) == ["episodes", "telemetry"]
    episodes = report["episodes"]
    assert len(episodes) == len(seeds)
    assert sorted(e["seed"] for e in episodes) == seeds
    for e in episodes:
        assert list(e) == EPISODE_KEYS
        assert 0 <= e["env_index"] < LANES
        assert e["steps"] > 0 and e["reward"] == float(e["steps"])  # CartPole pays 1 per step
        assert e["terminated"] or e["truncated"]
        assert e["success"] is None  # CartPole's final info carries no verdict
        assert e["duration_s"] >= 0.0
    assert sorted(e["index"] for e in episodes) == list(range(1, len(seeds) + 1))
    # Trials are numbered from 0 in seed order when no base is given.
    assert {e["seed"]: e["trial"] for e in episodes} == {s: i for i, s in enumerate(seeds)}

    telemetry = report["telemetry"]
    assert telemetry and all(list(t) == TELEMETRY_KEYS for t in telemetry)
    ops = {(t["op"], t["metric"]) for t in telemetry}
    assert ("model.predict", "rpc.total") in ops and ("env.step", "rpc.total") in ops
    predict = next(t for t in telemetry if t["op"] == "model.predict" and t["metric"] == "rpc.total")
    assert predict["unit"] == "ms" and predict["count"] > 0
    assert predict["p50"] <= predict["p95"] <= predict["p99"]
    assert all(e["predict_ms"] == predict["avg"] for e in episodes)


def angle_policy(obs, context):
    """Push toward the pole's angle alone: deterministic, and it fails after a while."""
    a = np.asarray(obs, dtype=np.float64)
    return int(a[2] > 0) if a.ndim == 1 else [int(x) for x in a[:, 2] > 0]


def test_same_seeds_and_a_deterministic_policy_give_the_same_returns(cartpole):
    address = cartpole()
    seeds = [3, 1, 4, 1592, 65]
    model = PyModel(angle_policy)

    def returns():
        report = model.run_local_for_episodes(address, len(seeds), seeds=seeds)
        return sorted((e["seed"], e["reward"], e["steps"]) for e in report["episodes"])

    first = returns()
    assert first == returns()
    assert len({r for _, r, _ in first}) > 1  # the seeds really start different episodes


def in_process_returns(policy, seeds):
    """Each seed's episode on a plain Gymnasium CartPole with the same policy."""
    env = gym.make("CartPole-v1")
    out = {}
    for seed in seeds:
        obs, _ = env.reset(seed=seed)
        total, steps, done = 0.0, 0, False
        while not done:
            obs, reward, terminated, truncated, _ = env.step(policy(obs, None))
            total, steps, done = total + float(reward), steps + 1, terminated or truncated
        out[seed] = (total, steps)
    return out


@pytest.mark.parametrize("lanes", [1, 4])
@pytest.mark.parametrize("batched", [False, True], ids=["predict_fn", "predict_batch_fn"])
def test_every_evaluated_episode_returns_what_an_in_process_loop_returns(cartpole, lanes, batched):
    seeds = [5, 17, 29, 31, 42, 1000, 7, 8, 9]
    kwargs = {}
    batches = []
    if batched:
        def batch(inputs, contexts):
            batches.append(len(inputs))
            return [angle_policy(np.asarray(i), c) for i, c in zip(inputs, contexts)]

        kwargs["predict_batch_fn"] = batch
    report = PyModel(angle_policy, **kwargs).run_local_for_episodes(cartpole(lanes), len(seeds), seeds=seeds)
    evaluated = {e["seed"]: (e["reward"], e["steps"]) for e in report["episodes"]}
    expected = in_process_returns(angle_policy, seeds)
    assert evaluated == expected
    # Several lanes' routes without an adapter plan go to the batch callable together.
    assert (max(batches, default=0) > 1) == (batched and lanes > 1)
    assert len({r for r, _ in expected.values()}) > 1  # the seeds really start different episodes


class SlowReset(gym.Wrapper):
    """CartPole whose resets take `delay` seconds."""

    def __init__(self, delay):
        super().__init__(gym.make("CartPole-v1"))
        self.delay = delay

    def reset(self, **kwargs):
        time.sleep(self.delay)
        return self.env.reset(**kwargs)


class GatedCartPole(gym.Wrapper):
    """CartPole whose first reset, and whose first step, may each wait for an
    event; it tells when that reset has returned."""

    def __init__(self, reset_gate=None, step_gate=None):
        super().__init__(gym.make("CartPole-v1"))
        self.reset_gate, self.step_gate = reset_gate, step_gate
        self.reset_returned = threading.Event()

    def reset(self, **kwargs):
        if self.reset_gate is not None:
            self.reset_gate.wait(30)
        out = self.env.reset(**kwargs)
        self.reset_returned.set()
        return out

    def step(self, action):
        if self.step_gate is not None:
            self.step_gate.wait(30)
        return self.env.step(action)


def test_lanes_whose_replies_came_in_during_a_policy_call_share_the_next_call(started_servers):
    # Lane 0 resets at once; the other two lanes' resets wait for the
    # policy's first call to begin, so that call is for lane 0 alone. It
    # returns only once their resets have returned and their replies have had
    # ample time to come in. Lane 0's first step waits for the second call,
    # so that call is for the two other lanes exactly: together, rather than
    # one after the other.
    first_call, second_call = threading.Event(), threading.Event()
    late = [GatedCartPole(reset_gate=first_call), GatedCartPole(reset_gate=first_call)]
    lanes = [GatedCartPole(step_gate=second_call)] + late
    address = started_servers(PyEnvServer(lanes)).address()
    calls = []

    def called(contexts):
        calls.append(sorted(c["episode_seed"] for c in contexts))
        if len(calls) == 1:
            first_call.set()
            for lane in late:
                lane.reset_returned.wait(30)
            time.sleep(1.0)
        elif len(calls) == 2:
            second_call.set()

    def policy(observation, context):
        called([context])
        return angle_policy(observation, context)

    def batch(inputs, contexts):
        called(contexts)
        return [angle_policy(np.asarray(i), c) for i, c in zip(inputs, contexts)]

    try:
        report = PyModel(policy, predict_batch_fn=batch).run_local_for_episodes(address, 3, seeds=[1, 2, 3])
    finally:
        first_call.set()
        second_call.set()
    assert len(report["episodes"]) == 3
    assert len(calls[0]) == 1
    assert calls[1] == sorted({1, 2, 3} - set(calls[0]))


# Gymnasium 1.2 (the release CI pins) writes a vector environment's autoreset
# mode into the metadata dict of its first environment, for most environments
# the dict their class shares, so that every environment of the class made
# later reads it; 1.4 (what pip installs for a newer Python) writes it into a
# copy of its own. The cases that make a vector environment check what the
# installed release does, and that korvex serves only what an environment's
# own dict names with either.
VECTOR_ENV_WRITES_CLASS_METADATA = tuple(int(part) for part in gym.__version__.split(".")[:2]) <= (1, 2)


def make_vector_env(kind, make, mode=gym.vector.AutoresetMode.NEXT_STEP):
    """A Gymnasium vector environment of two `make()`s; it writes its autoreset
    mode into the metadata of the first (for most environments, the dict
    their class shares)."""
    if kind == "sync":
        return gym.vector.SyncVectorEnv([make, make], autoreset_mode=mode)
    return gym.vector.AsyncVectorEnv([make, make], context="forkserver", autoreset_mode=mode)


def served_autoreset(generated, address):
    """The autoreset mode and the metadata a served environment's handshake carries."""
    (hs,) = run_script(generated, address, [{"op": "handshake"}])
    return hs["autoreset_mode"], hs["metadata"] or {}


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_cartpole_lanes_served_after_a_vector_env_was_made_are_evaluated_with_seeds(
        generated, started_servers, monkeypatch, kind):
    # The class dict the vector environment writes into, fresh for this test
    # and given back afterwards.
    monkeypatch.setattr(CartPoleEnv, "metadata",
                        {k: v for k, v in CartPoleEnv.metadata.items() if k != "autoreset_mode"})
    venv = make_vector_env(kind, lambda: gym.make("CartPole-v1"))
    try:
        assert gym.make("CartPole-v1").metadata.get("autoreset_mode") == \
            (gym.vector.AutoresetMode.NEXT_STEP if VECTOR_ENV_WRITES_CLASS_METADATA else None)
        address = started_servers(PyEnvServer([gym.make("CartPole-v1") for _ in range(3)])).address()
        mode, metadata = served_autoreset(generated, address)
        assert mode == 3 and "autoreset_mode" not in metadata  # DISABLED, as without the vector environment
        assert "render_modes" in metadata

        seeds = [5, 17, 29, 31]
        report = PyModel(angle_policy).run_local_for_episodes(address, len(seeds), seeds=seeds)
        assert {e["seed"]: (e["reward"], e["steps"]) for e in report["episodes"]} == \
            in_process_returns(angle_policy, seeds)

        # The vector environment keeps its mode and still steps.
        assert venv.metadata["autoreset_mode"] == gym.vector.AutoresetMode.NEXT_STEP
        venv.reset(seed=[1, 2])
        assert np.asarray(venv.step(np.array([0, 1]))[0]).shape == (2, 4)
    finally:
        venv.close()


class BareEnv(gym.Env):
    """One step per episode; no metadata of its own, so it reads gym.Env's."""

    observation_space = gym.spaces.Discrete(2)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return 0, {}

    def step(self, action):
        return 1, 1.0, True, False, {}


def cartpole_of_its_own(mode):
    env = gym.make("CartPole-v1")
    env.metadata = {**env.metadata, "autoreset_mode": mode}
    return env


def make_cartpole():
    return gym.make("CartPole-v1")


NEXT, SAME = gym.vector.AutoresetMode.NEXT_STEP, gym.vector.AutoresetMode.SAME_STEP


@pytest.mark.parametrize(
    "lane, vector_of, vector_mode, served_mode, entry_served",
    [
        # Where a vector environment's mode lands: the dict CartPole's class
        # shares, read through a subclass too, and gym.Env's own, which every
        # environment without metadata of its own reads. A mode the server
        # could not serve spoils nothing either.
        (make_cartpole, make_cartpole, NEXT, 3, False),
        (make_cartpole, make_cartpole, SAME, 3, False),
        (lambda: type("TallerCartPole", (CartPoleEnv,), {})(), make_cartpole, NEXT, 3, False),
        (BareEnv, BareEnv, NEXT, 3, False),
        # A metadata dict of the environment's own says what it does.
        (lambda: cartpole_of_its_own(NEXT), make_cartpole, NEXT, 1, True),
        (lambda: cartpole_of_its_own("Disabled"), make_cartpole, NEXT, 3, True),
    ],
    ids=["cartpole", "cartpole-same-step", "cartpole-subclass", "gym-env-base", "own-next-step", "own-disabled"],
)
def test_only_a_metadata_dict_of_a_single_envs_own_names_its_served_autoreset_mode(
        generated, started_servers, monkeypatch, lane, vector_of, vector_mode, served_mode, entry_served):
    for cls in (CartPoleEnv, gym.Env):
        monkeypatch.setattr(cls, "metadata", {k: v for k, v in cls.metadata.items() if k != "autoreset_mode"})
    venv = make_vector_env("sync", vector_of, vector_mode)
    try:
        server = started_servers(PyEnvServer([lane(), lane()]))
        mode, metadata = served_autoreset(generated, server.address())
        assert (mode, "autoreset_mode" in metadata) == (served_mode, entry_served)
        if served_mode == 1:
            with pytest.raises(RuntimeError, match="episode_seeds requires an env with autoreset disabled"):
                PyModel(angle_policy).run_local_for_episodes(server.address(), 1, seeds=[3])
    finally:
        venv.close()


DISABLED = gym.vector.AutoresetMode.DISABLED


def wrapped_vector_env(kind, make, mode):
    """A Gymnasium vector wrapper, which keeps no autoreset mode of its own."""
    return gym.wrappers.vector.RecordEpisodeStatistics(make_vector_env(kind, make, mode))


@pytest.mark.parametrize(
    "build, made, served, expected",
    [
        # Gymnasium's vector environments write their mode into the dict
        # CartPole's class shares, so the one made last names it there for
        # all; each keeps its own in its `autoreset_mode`. SAME_STEP cannot be
        # served, whatever was made before or after.
        (make_vector_env, (DISABLED, NEXT), 0, 3),
        (make_vector_env, (DISABLED, NEXT), 1, 1),
        (make_vector_env, (NEXT, SAME), 0, 1),
        (make_vector_env, (NEXT, SAME), 1, "refused"),
        (make_vector_env, (SAME, NEXT), 0, "refused"),
        (make_vector_env, (SAME, NEXT), 1, 1),
        (wrapped_vector_env, (DISABLED, NEXT), 0, 3),
        (wrapped_vector_env, (NEXT, DISABLED), 0, 1),
    ],
    ids=["disabled-then-next:disabled", "disabled-then-next:next", "next-then-same:next", "next-then-same:same",
         "same-then-next:same", "same-then-next:next", "wrapped:disabled-then-next", "wrapped:next-then-disabled"],
)
def test_a_vector_env_is_served_with_its_own_autoreset_mode_whatever_else_was_made(
        generated, started_servers, monkeypatch, build, made, served, expected):
    monkeypatch.setattr(CartPoleEnv, "metadata",
                        {k: v for k, v in CartPoleEnv.metadata.items() if k != "autoreset_mode"})
    venvs = [build("sync", make_cartpole, mode) for mode in made]
    try:
        if expected == "refused":
            with pytest.raises(ValueError, match="SAME_STEP autoreset mode is not yet supported"):
                PyVectorEnvServer(venvs[served])
            return
        server = started_servers(PyVectorEnvServer(venvs[served]))
        mode, metadata = served_autoreset(generated, server.address())
        # The metadata served names the mode served, not the class dict's.
        assert (mode, metadata["autoreset_mode"]) == (expected, {1: "NextStep", 3: "Disabled"}[expected])
    finally:
        for venv in venvs:
            venv.close()


def next_step_episodes_in_process(venv, policy, count):
    """Each lane's first `count` episodes, (return, steps), of a NEXT_STEP
    vector environment stepped here with `policy`: the step after a lane's
    episode ends restarts that lane and counts for no episode."""
    obs, _ = venv.reset()
    n = venv.num_envs
    episodes, totals, steps, restarting = [[] for _ in range(n)], [0.0] * n, [0] * n, [False] * n
    while min(len(lane) for lane in episodes) < count:
        obs, rewards, terminated, truncated, _ = venv.step(np.array(policy(obs, None)))
        for i in range(n):
            if restarting[i]:
                restarting[i] = False
                continue
            totals[i], steps[i] = totals[i] + float(rewards[i]), steps[i] + 1
            if terminated[i] or truncated[i]:
                episodes[i].append((totals[i], steps[i]))
                totals[i], steps[i], restarting[i] = 0.0, 0, True
    return episodes


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("served", [DISABLED, NEXT], ids=["disabled", "next-step"])
def test_a_vector_env_is_evaluated_as_its_own_autoreset_mode_says_whatever_was_made_after_it(
        started_servers, monkeypatch, kind, served):
    monkeypatch.setattr(CartPoleEnv, "metadata",
                        {k: v for k, v in CartPoleEnv.metadata.items() if k != "autoreset_mode"})
    # Two alike, seeded alike: one served, one stepped here.
    venv, replica = (make_vector_env(kind, make_cartpole, served) for _ in range(2))
    for env in (venv, replica):
        env.reset(seed=[7, 8])
    later = make_vector_env(kind, make_cartpole, NEXT if served == DISABLED else DISABLED)
    try:
        # Where the release writes into the class dict, the later one's mode is named there.
        assert (venv.metadata["autoreset_mode"] != served) == VECTOR_ENV_WRITES_CLASS_METADATA
        address = started_servers(PyVectorEnvServer(venv)).address()
        if served == DISABLED:
            # A vector environment restarts all its lanes at once, so the
            # runtime cannot give each lane's episode its own seed or reset;
            # it says so rather than take the env for a NEXT_STEP one.
            with pytest.raises(RuntimeError, match="DISABLED autoreset needs per-lane reset"):
                PyModel(angle_policy).run_local_for_episodes(address, 4, seeds=[5, 17, 29, 31])
            return
        # It restarts its own lanes: its episodes go on from the seeding, as
        # those of the replica stepped here do.
        report = PyModel(angle_policy).run_local_for_episodes(address, 6)
        in_process = next_step_episodes_in_process(replica, angle_policy, 6)
        for lane in range(2):
            served_episodes = [(e["reward"], e["steps"]) for e in sorted(report["episodes"], key=lambda e: e["index"])
                               if e["env_index"] == lane]
            assert served_episodes and served_episodes == in_process[lane][:len(served_episodes)]
    finally:
        for env in (later, replica, venv):
            env.close()


def test_run_local_for_episodes_with_trial_base_and_step_limit(cartpole):
    address = cartpole(lanes=1)
    # Always pushing left topples the pole after about ten steps: three cut it first.
    report = PyModel(lambda obs, ctx: 0).run_local_for_episodes(
        address, 2, execution_horizon=0, seeds=[5, 6], trial_index_base=100, max_episode_steps=3)
    episodes = sorted(report["episodes"], key=lambda e: e["index"])
    assert [e["trial"] for e in episodes] == [100, 101]
    assert [(e["seed"], e["steps"], e["truncated"], e["terminated"]) for e in episodes] == [
        (5, 3, True, False), (6, 3, True, False)]


@pytest.mark.parametrize("lanes", [1, 2])
@pytest.mark.parametrize("budget", ["steps", "seconds"])
def test_a_step_or_time_budget_ends_each_episode_once_and_the_next_runs_with_the_next_seed(cartpole, lanes, budget):
    address = cartpole(lanes=lanes)
    seeds = [1, 2, 3, 4]
    seen = set()

    def policy(obs, context):
        seen.add(context["episode_seed"])
        if budget == "seconds":
            time.sleep(0.01)  # a few dozen steps per episode, far from CartPole's own limits
        return lean_policy(obs, context)

    limit = {"max_episode_steps": 7} if budget == "steps" else {"max_episode_seconds": 0.4}
    report = PyModel(policy).run_local_for_episodes(address, len(seeds), seeds=seeds, **limit)

    episodes = report["episodes"]
    assert sorted((e["index"], e["seed"]) for e in episodes) == [(1, 1), (2, 2), (3, 3), (4, 4)]
    assert seen == set(seeds)
    for e in episodes:
        assert e["truncated"] and not e["terminated"]
        if budget == "steps":
            assert e["steps"] == 7
        else:
            assert e["steps"] >= 5 and e["duration_s"] >= 0.4
    if lanes == 1:
        assert [e["seed"] for e in episodes] == seeds


def test_back_to_back_runs_against_one_endpoint_are_each_admitted(cartpole):
    address = cartpole(lanes=1)
    model = PyModel(lambda obs, ctx: 0)  # the pole falls within a dozen steps
    for run in range(300):
        report = model.run_local_for_episodes(address, 1, seeds=[run], close_env=False)
        assert len(report["episodes"]) == 1, run


def test_run_local_passes_the_episode_context(cartpole):
    address = cartpole(lanes=1)
    contexts = []

    def policy(obs, context):
        contexts.append(context)
        return lean_policy(obs, context)

    PyModel(policy).run_local_for_episodes(address, 2, seeds=[21, 22])
    assert all(list(c) == ["episode_id", "episode_seed"] for c in contexts)
    assert {c["episode_seed"] for c in contexts} == {21, 22}
    assert len({c["episode_id"] for c in contexts}) == 2


@pytest.mark.parametrize("caller", ["main thread", "another thread"])
def test_the_models_calls_run_on_the_thread_that_called_the_run(cartpole, caller):
    # What the caller set for its own thread (a thread-local, torch's thread
    # settings and grad mode) holds inside the model's calls.
    address = cartpole(lanes=2)
    mine = threading.local()
    seen = {}

    def note(name):
        seen.setdefault(name, set()).add((threading.get_ident(), getattr(mine, "mark", None)))

    def configure(contract):
        note("configure_fn")
        return None

    def policy(observation, context):
        note("predict")
        return lean_policy(observation, context)

    def batch(observations, contexts):
        note("predict")
        return [lean_policy(o, c) for o, c in zip(observations, contexts)]

    model = PyModel(policy, configure_fn=configure, predict_batch_fn=batch,
                    on_episode_end=lambda episode_id: note("on_episode_end"), on_close=lambda: note("on_close"))
    outcome = {}

    def run():
        mine.mark = "set by the caller"
        outcome["ident"] = threading.get_ident()
        outcome["report"] = model.run_local_for_episodes(address, 4, seeds=[1, 2, 3, 4])

    if caller == "main thread":
        run()
    else:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join(60)
    assert len(outcome["report"]["episodes"]) == 4
    expected = {(outcome["ident"], "set by the caller")}
    assert seen == {name: expected for name in ("configure_fn", "predict", "on_episode_end", "on_close")}


def test_a_keyboard_interrupt_raised_by_the_policy_ends_the_run_and_is_raised_as_it_was(cartpole):
    address = cartpole()
    closed = []
    raised = KeyboardInterrupt("from the policy")

    def policy(obs, context):
        raise raised

    with pytest.raises(KeyboardInterrupt) as caught:
        PyModel(policy, on_close=lambda: closed.append(True)).run_local_for_episodes(address, 2)
    assert caught.value is raised and closed == [True]


def test_sigint_during_run_local_raises_after_on_close_ran(cartpole, sigint_after):
    address = cartpole()
    closed = []
    model = PyModel(lean_policy, on_close=lambda: closed.append(time.monotonic()))
    with sigint_after(0.5) as sent:
        with pytest.raises(KeyboardInterrupt):
            model.run_local(address)
        raised = time.monotonic()
    assert len(closed) == 1 and closed[0] <= raised
    assert raised - sent[0] < 2.0


STUCK_POLICY_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time, traceback
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    mode = sys.argv[1]
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    entered, never, closed = threading.Event(), threading.Event(), threading.Event()

    def policy(obs, context):
        entered.set()
        if mode == "event":
            never.wait()
        elif mode == "sleep":
            time.sleep(3600)
        else:
            while True:
                pass
        return 0

    sent = []

    def interrupt():
        entered.wait()
        time.sleep(0.2)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        PyModel(policy, on_close=closed.set).run_local(server.address())
        print("returned", flush=True)
    except KeyboardInterrupt as e:
        raised_in_policy = any(frame.name == "policy" for frame in traceback.extract_tb(e.__traceback__))
        print("interrupted after", round(time.monotonic() - sent[0], 3), "closed", closed.is_set(),
              "in policy", raised_in_policy, flush=True)
    os._exit(0)
    """
)


@pytest.mark.parametrize("mode", ["event", "sleep", "loop"])
def test_sigint_ends_a_run_whose_policy_never_returns(mode):
    # The policy runs on the thread that called run_local, so Python raises
    # the interrupt inside it; the run then ends as an interrupted one.
    result = subprocess.run([sys.executable, "-c", STUCK_POLICY_CHILD, mode], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, NO_COLOR="1"))
    lines = result.stdout.splitlines()
    assert lines and lines[0].startswith("interrupted after "), result.stdout + result.stderr
    words = lines[0].split()
    assert float(words[2]) < 5.0, lines[0]
    assert words[3:] == ["closed", "True", "in", "policy", "True"]


class HeldStep(gym.Wrapper):
    """A step that waits, at most 30 s, until the test lets it go: an
    environment in the middle of a long step."""

    def __init__(self, env, entered, release):
        super().__init__(env)
        self.entered, self.release = entered, release

    def step(self, action):
        self.entered.set()
        self.release.wait(30)
        return self.env.step(action)


def serve_held(started_servers, kind, held_lanes):
    """Two CartPole lanes whose listed lanes hold their steps, served as lanes
    or as a SyncVectorEnv; the server's address and the two events."""
    entered, release = threading.Event(), threading.Event()
    envs = [HeldStep(gym.make("CartPole-v1"), entered, release) if i in held_lanes else gym.make("CartPole-v1")
            for i in range(2)]
    if kind == "lanes":
        server = PyEnvServer(envs)
    else:
        server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda e=e: e for e in envs]))
    return started_servers(server).address(), entered, release


@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_sigint_during_a_long_environment_step_is_raised_at_once_and_the_next_run_is_served(started_servers, kind):
    address, entered, release = serve_held(started_servers, kind, {0, 1})
    sent = []

    def interrupt():
        entered.wait(30)
        time.sleep(0.1)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    closed = []
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            PyModel(lean_policy, on_close=lambda: closed.append(True)).run_local_for_episodes(address, 4)
        raised = time.monotonic()
    finally:
        sender.join()
        release.set()
    assert raised - sent[0] < 1.0 and closed == [True]
    # The server ends what is left of the session once the step is done, and
    # serves the next client.
    report = PyModel(lean_policy).run_local_for_episodes(address, 2)
    assert len(report["episodes"]) == 2


class LogFileGone(Exception):
    """What a close hook that fails raises."""


@pytest.mark.parametrize("where", ["in the policy", "between calls"])
def test_an_on_close_failure_after_ctrl_c_is_the_interrupts_context_and_is_logged(started_servers, capfd, where):
    # Ctrl-C during the policy is raised inside it; between calls the run's
    # wait meets it, here while the environment holds its steps.
    address, entered, release = serve_held(started_servers, "lanes", {0, 1} if where == "between calls" else set())
    failure = LogFileGone("the log file is gone")

    def on_close():
        raise failure

    def policy(obs, context):
        if where == "in the policy":
            raise KeyboardInterrupt
        return lean_policy(obs, context)

    over = threading.Event()

    def interrupt():
        entered.wait(30)
        if not over.is_set():
            time.sleep(0.1)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    if where == "between calls":
        sender.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            PyModel(policy, on_close=on_close).run_local_for_episodes(address, 4)
    finally:
        over.set()
        entered.set()
        release.set()
        if sender.is_alive():
            sender.join()
    context = caught.value.__context__
    assert context is failure and str(context) == "the log file is gone"
    assert any(frame.name == "on_close" for frame in traceback.extract_tb(context.__traceback__))
    warnings = [line for line in capfd.readouterr().err.splitlines()
                if "WARN" in line and "model route close failed during route shutdown" in line]
    assert len(warnings) == 1, warnings
    assert "LogFileGone: the log file is gone" in warnings[0]
    assert "interrupted by the host (signal)" in warnings[0]


@pytest.mark.parametrize("exits, reason", [
    ("on_close", "on_close raised SystemExit: 2"),
    ("policy", "the model's callable raised SystemExit: 2"),
])
def test_a_callable_s_own_exit_is_logged_as_what_ended_the_run_not_as_a_signal(cartpole, capfd, exits, reason):
    def policy(obs, context):
        if exits == "policy":
            raise SystemExit(2)
        return lean_policy(obs, context)

    def on_close():
        if exits == "on_close":
            raise SystemExit(2)
        raise LogFileGone("the log file is gone")

    with pytest.raises(SystemExit) as caught:
        PyModel(policy, on_close=on_close).run_local_for_episodes(cartpole(lanes=1), 1)
    assert caught.value.code == 2
    warnings = [line for line in capfd.readouterr().err.splitlines()
                if "WARN" in line and "model route close failed during route shutdown" in line]
    assert len(warnings) == 1, warnings
    assert f'reason="{reason}"' in warnings[0], warnings[0]
    assert "signal" not in warnings[0]


def test_an_on_close_failure_after_ctrl_c_keeps_what_the_interrupt_already_had_behind_it(cartpole):
    # Ctrl-C came while the policy was handling an exception of its own.
    stuck = ValueError("the lever stuck")
    failure = LogFileGone("the log file is gone")

    def policy(obs, context):
        try:
            raise stuck
        except ValueError:
            raise KeyboardInterrupt

    def on_close():
        raise failure

    with pytest.raises(KeyboardInterrupt) as caught:
        PyModel(policy, on_close=on_close).run_local_for_episodes(cartpole(lanes=1), 1)
    assert caught.value.__context__ is failure and failure.__context__ is stuck


def test_a_policy_failure_while_another_lane_is_in_a_long_step_surfaces_at_once(started_servers):
    address, entered, release = serve_held(started_servers, "lanes", {0})
    raised = []

    def policy(obs, context):
        if entered.is_set():
            raised.append(time.monotonic())
            raise KeyError("no such lever")
        return lean_policy(obs, context)

    try:
        with pytest.raises(RuntimeError, match="KeyError"):
            PyModel(policy).run_local_for_episodes(address, 1000)
        surfaced = time.monotonic()
    finally:
        release.set()
    assert surfaced - raised[0] < 1.0


@pytest.mark.parametrize("ending", ["interrupt", "failure"])
def test_no_lane_is_predicted_after_a_policy_call_ended_the_run(started_servers, ending):
    # Lane 0 is ready at once and the first call is for it alone; the other
    # lanes' resets end while it runs, so the next predict holds them both,
    # one call after the other. That predict's first call is interrupted by
    # Ctrl-C, or raises: the run ends there and the next lane's call, which
    # would block, is never made.
    address = started_servers(PyEnvServer([SlowReset(0.0), SlowReset(0.02), SlowReset(0.02)])).address()
    calls, second, closed, over = [], threading.Event(), [], threading.Event()

    def policy(obs, context):
        calls.append(time.monotonic())
        if len(calls) == 1:
            time.sleep(0.2)
            return 0
        if len(calls) == 2:
            if ending == "failure":
                raise ValueError("no such lever")
            second.set()
        threading.Event().wait(10)
        return 0

    model = PyModel(policy, on_close=lambda: closed.append(True))
    # A call made after all would otherwise hold the run for 300 s.
    T.set_local_predict_timeout(model, 3.0)
    sent = []

    def interrupt():
        second.wait(30)
        if not over.is_set():
            time.sleep(0.1)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    if ending == "interrupt":
        sender.start()
    expected = KeyboardInterrupt if ending == "interrupt" else RuntimeError
    try:
        with pytest.raises(expected) as raised:
            model.run_local_for_episodes(address, 100)
        ended = time.monotonic()
    finally:
        over.set()
        second.set()
        if sender.is_alive():
            sender.join()
    assert len(calls) == 2, "a lane was predicted after the run had ended"
    if ending == "failure":
        assert "ValueError: no such lever" in str(raised.value)
        assert isinstance(raised.value.__cause__, ValueError)
    assert ended - (sent[0] if sent else calls[1]) < 1.0
    assert closed == [True]


def spinning_policy(obs, context):
    while True:
        pass


def waiting_policy(obs, context):
    threading.Event().wait()


@pytest.mark.parametrize("policy, on_main_thread", [
    (spinning_policy, True), (waiting_policy, True), (spinning_policy, False),
])
def test_a_policy_still_running_at_the_predict_deadline_ends_the_run_with_a_timeout(cartpole, policy,
                                                                                    on_main_thread):
    # A local run waits 300 s for a predict; this model's runs wait 0.5 s.
    address = cartpole(lanes=1)
    closed = []
    model = PyModel(policy, on_close=lambda: closed.append(True))
    T.set_local_predict_timeout(model, 0.5)
    outcome = {}

    def run():
        started = time.monotonic()
        try:
            model.run_local_for_episodes(address, 1)
        except BaseException as e:  # noqa: BLE001 - checked below
            outcome["error"] = e
        outcome["took"] = time.monotonic() - started

    if on_main_thread:
        run()
    else:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join(60)
        assert not worker.is_alive()
    assert isinstance(outcome.get("error"), TimeoutError), outcome
    assert 0.5 <= outcome["took"] < 5.0 and closed == [True]
    # The signal the deadline used is left as the run found it.
    assert signal.getsignal(signal.SIGRTMAX - 2) == signal.SIG_DFL


DEADLINE_SIGNAL_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    how = sys.argv[1]
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    if how == "blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, {number})
    elif how == "handled":
        signal.signal(number, lambda *_: None)
    elif how == "ignored":
        signal.signal(number, signal.SIG_IGN)
    before = signal.getsignal(number)
    sent = []

    def spinning(obs, context):
        if how == "blocked-in-policy":
            signal.pthread_sigmask(signal.SIG_BLOCK, {number})
        started = time.monotonic()
        while time.monotonic() - started < (1.5 if how == "blocked-in-policy" else 5):
            pass
        return 0

    def waiting(obs, context):
        threading.Event().wait(5)
        return 0

    def interrupt():
        time.sleep(1.5)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    spins = how.startswith("blocked")
    if not spins:
        threading.Thread(target=interrupt, daemon=True).start()
    model = PyModel(spinning if spins else waiting)
    T.set_local_predict_timeout(model, 0.5)
    started = time.monotonic()
    try:
        model.run_local_for_episodes(server.address(), 1)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    took = time.monotonic() - (sent[0] if sent else started)
    left_as_found = signal.getsignal(number) == before
    if spins:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
    time.sleep(0.1)
    server.shutdown()
    print(json.dumps({"raised": raised, "took": took, "left_as_found": left_as_found}), flush=True)
    """
)


@pytest.mark.parametrize("how, raised, within", [
    # Blocked: the deadline reaches a spinning policy without the signal,
    # and nothing of it is left pending to kill the program once it unblocks.
    ("blocked", "TimeoutError", 3.0),
    # Blocked by the policy once the run had borrowed it: the deadline's
    # delivery, pending since, is taken before the signal is given back.
    ("blocked-in-policy", "TimeoutError", 4.0),
    # The program's own use of the signal: Ctrl-C on a policy waiting past the
    # deadline raises KeyboardInterrupt, as it does anywhere else.
    ("handled", "KeyboardInterrupt", 1.0),
    ("ignored", "KeyboardInterrupt", 1.0),
])
def test_the_predict_deadline_leaves_a_signal_the_program_uses_to_the_program(how, raised, within):
    result = subprocess.run([sys.executable, "-c", DEADLINE_SIGNAL_CHILD, how], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert "ignored due to race condition" not in result.stderr
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["raised"] == raised and outcome["left_as_found"], outcome
    assert outcome["took"] < within, outcome


PROGRAM_TAKES_THE_SIGNAL_CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    how, policy_does = sys.argv[1], sys.argv[2]
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    seen = []

    def programs_handler(signum, frame):
        seen.append(signum)

    def take_over():
        if how == "python":
            signal.signal(number, programs_handler)
        elif how == "c":
            T.install_counting_signal_handler(number)
        else:
            signal.signal(number, signal.SIG_DFL)

    def reached():
        return T.counted_signals() if how == "c" else len(seen)

    def still_installed():
        if how == "c":
            return T.counting_signal_handler_installed(number)
        return signal.getsignal(number) == (programs_handler if how == "python" else signal.SIG_DFL)

    taken = []

    def policy(obs, context):
        if not taken:
            # A library the policy uses sets itself up on first use.
            take_over()
            taken.append(time.monotonic())
        if policy_does == "returns":
            return 0
        while time.monotonic() - taken[0] < 5:
            pass
        return 0

    model = PyModel(policy)
    T.set_local_predict_timeout(model, 0.5)
    try:
        model.run_local_for_episodes(server.address(), 1)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    took = time.monotonic() - taken[0]
    during_run = reached()
    kept = still_installed()
    if how != "default":
        signal.raise_signal(number)
        time.sleep(0.1)
    server.shutdown()
    print(json.dumps({"raised": raised, "took": took, "during_run": during_run, "kept": kept,
                      "reached": reached() - during_run}), flush=True)
    """
)


@pytest.mark.parametrize("how, policy_does", [
    # The program's handler, set in Python or natively, stays once the run
    # has ended, and the program's own signal reaches it.
    ("python", "returns"), ("c", "returns"),
    # Taken over while the policy spins past the limit: the deadline comes
    # without the signal, which is the program's from then on.
    ("python", "spins"), ("c", "spins"),
    # Put back to its default: sending it would end the process.
    ("default", "spins"),
])
def test_a_signal_the_program_takes_over_during_the_run_stays_the_programs(how, policy_does):
    result = subprocess.run([sys.executable, "-c", PROGRAM_TAKES_THE_SIGNAL_CHILD, how, policy_does],
                            capture_output=True, text=True, timeout=120, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert "ignored due to race condition" not in result.stderr
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["kept"] and outcome["during_run"] == 0, outcome
    assert outcome["reached"] == (0 if how == "default" else 1), outcome
    if policy_does == "spins":
        # The limit is 0.5 s; the policy would spin for 5 s.
        assert outcome["raised"] == "TimeoutError" and outcome["took"] < 3.0, outcome
    else:
        assert outcome["raised"] is None, outcome


SIGNAL_SET_BY_THE_PROGRAM_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    how, when = sys.argv[1], sys.argv[2]
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()

    def set_it():
        if how == "native-handler":
            T.install_counting_signal_handler(number)
        elif how == "native-ignore":
            T.set_native_signal_disposition(number, "ignore")
        elif how == "native-default":
            T.set_native_signal_disposition(number, "default")
        elif how == "python-default":
            signal.signal(number, signal.SIG_DFL)
        elif how == "block":
            signal.pthread_sigmask(signal.SIG_BLOCK, {number})

    if when == "before":
        set_it()
    elif when == "thread-before":
        setter = threading.Thread(target=set_it)
        setter.start()
        setter.join()
    started = []

    def policy(obs, context):
        if not started:
            started.append(time.monotonic())
            if when == "during":
                set_it()
            elif when == "during-thread":
                threading.Timer(0.2, set_it).start()
        while time.monotonic() - started[0] < 8:
            pass
        return 0

    model = PyModel(policy)
    T.set_local_predict_timeout(model, 0.5)
    try:
        model.run_local_for_episodes(server.address(), 1)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    took = time.monotonic() - started[0]
    disposition = T.native_signal_disposition(number)
    table = signal.getsignal(number)
    table = ("default" if table == signal.SIG_DFL else "ignore" if table == signal.SIG_IGN
             else getattr(table, "__name__", repr(table)))
    counted = T.counted_signals()
    if how == "block":
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
    elif disposition != "default":
        signal.raise_signal(number)
    time.sleep(0.1)
    server.shutdown()
    print(json.dumps({"raised": raised, "took": took, "disposition": disposition, "table": table,
                      "reached": T.counted_signals() - counted}), flush=True)
    """
)


@pytest.mark.parametrize("how, when, disposition, table", [
    # Set behind Python's back before the run, on the main thread or another:
    # Python's table still says the default, the process's action does not.
    ("native-handler", "before", "counting", "default"),
    ("native-ignore", "before", "ignore", "default"),
    ("native-handler", "thread-before", "counting", "default"),
    ("native-ignore", "thread-before", "ignore", "default"),
    # Set natively from another thread while the policy spins past its limit.
    # Python's table cannot be put back without writing the action: korvex's
    # handler stays there, inert outside a run.
    ("native-handler", "during-thread", "counting", "korvex_predict_deadline_handler"),
    ("native-default", "during-thread", "default", "default"),
    # Blocked by the policy on its first call: the signal sent would stay
    # pending; the deadline comes without it.
    ("block", "during", "default", "default"),
])
def test_the_deadline_never_takes_or_resets_the_signal_the_program_set_and_still_ends_a_spinning_policy(
        how, when, disposition, table):
    result = subprocess.run([sys.executable, "-c", SIGNAL_SET_BY_THE_PROGRAM_CHILD, how, when],
                            capture_output=True, text=True, timeout=120, env=dict(os.environ, NO_COLOR="1"))
    # Killed by the signal the run borrowed, the child ends with -SIGRTMAX+2.
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert "ignored due to race condition" not in result.stderr
    outcome = json.loads(result.stdout.splitlines()[-1])
    # The limit is 0.5 s; the policy would spin for 8 s.
    assert outcome["raised"] == "TimeoutError" and outcome["took"] < 3.0, outcome
    # The program's action stays, Python's table holds the default (or, where
    # the program set a handler natively during the run, korvex's inert one),
    # and the program's own signal reaches its handler afterwards.
    assert outcome["disposition"] == disposition and outcome["table"] == table, outcome
    assert outcome["reached"] == (1 if disposition == "counting" else 0), outcome


CTRL_C_AS_THE_RUN_ENDS_CHILD = textwrap.dedent(
    """
    import json, random, signal, sys, threading, time
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    runs = int(sys.argv[1])
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    model = PyModel(lambda obs, context: 0)
    main = threading.main_thread().ident

    def one_run():
        model.run_local_for_episodes(server.address(), 1, max_episode_steps=3)

    took = []
    for _ in range(20):
        started = time.monotonic()
        one_run()
        took.append(time.monotonic() - started)
    took.sort()
    typical = took[len(took) // 2]
    outcomes = {"raised": 0, "lost": 0, "left_installed": 0}
    random.seed(7)
    for _ in range(runs):
        delay = random.uniform(0.3 * typical, 1.5 * typical)
        sender = threading.Thread(target=lambda: (time.sleep(delay), signal.pthread_kill(main, signal.SIGINT)))
        try:
            sender.start()
            try:
                one_run()
            finally:
                sender.join()
            # The interrupt, delivered by now, is raised at the latest here.
            for _ in range(100):
                pass
            outcomes["lost"] += 1
        except KeyboardInterrupt:
            outcomes["raised"] += 1
        if signal.getsignal(number) != signal.SIG_DFL:
            outcomes["left_installed"] += 1
            signal.signal(number, signal.SIG_DFL)
    server.shutdown()
    print(json.dumps(outcomes), flush=True)
    """
)


def test_every_ctrl_c_around_the_end_of_a_run_is_raised_and_the_deadline_handler_goes_with_the_run():
    result = subprocess.run([sys.executable, "-c", CTRL_C_AS_THE_RUN_ENDS_CHILD, "120"], capture_output=True,
                            text=True, timeout=300, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome == {"raised": 120, "lost": 0, "left_installed": 0}, outcome


DEFAULT_PUT_BACK_AT_THE_DEADLINE_CHILD = textwrap.dedent(
    """
    import json, random, signal, sys, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    runs, limit = int(sys.argv[1]), 0.05
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    random.seed(11)
    timeouts = 0
    for _ in range(runs):
        at = limit + random.uniform(-0.003, 0.003)

        def policy(obs, context):
            started = time.monotonic()
            while time.monotonic() - started < at:
                pass
            # What a library the policy uses does on its own schedule.
            signal.signal(number, signal.SIG_DFL)
            while time.monotonic() - started < 5:
                pass
            return 0

        model = PyModel(policy)
        T.set_local_predict_timeout(model, limit)
        try:
            model.run_local_for_episodes(server.address(), 1)
        except TimeoutError:
            timeouts += 1
    server.shutdown()
    print(json.dumps({"timeouts": timeouts}), flush=True)
    """
)


def test_a_policy_that_puts_the_default_back_as_its_deadline_expires_is_timed_out_not_killed():
    result = subprocess.run([sys.executable, "-c", DEFAULT_PUT_BACK_AT_THE_DEADLINE_CHILD, "300"],
                            capture_output=True, text=True, timeout=300, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert json.loads(result.stdout.splitlines()[-1]) == {"timeouts": 300}


def child_outcome(source, *args, timeout):
    """Runs `source` in a Python process of its own with `args`; what it
    printed last, as JSON, once it exited cleanly."""
    result = subprocess.run([sys.executable, "-c", source, *args], capture_output=True, text=True,
                            timeout=timeout, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


TRACER_AFTER_A_TIMED_OUT_RUN_CHILD = textwrap.dedent(
    """
    import cProfile, json, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    where, policy_kind = sys.argv[1], sys.argv[2]
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    if where == "main-handler":
        signal.signal(number, lambda *_: None)
    elif where == "main-blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, {number})

    def spinning(obs, context):
        started = time.monotonic()
        while time.monotonic() - started < 8:
            pass
        return 0

    policy = T.native_waiting_policy(0.8) if policy_kind == "native" else spinning
    outcome = {}

    def run():
        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.3)
        try:
            model.run_local_for_episodes(server.address(), 1, max_episode_steps=2)
            outcome["raised"] = None
        except BaseException as e:
            outcome["raised"] = type(e).__name__

    if where == "thread":
        runner = threading.Thread(target=run)
        runner.start()
        runner.join()
    else:
        run()

    def work():
        total = 0
        for i in range(1000):
            total += i
        return total

    calls = []

    def tracer(frame, event, arg):
        calls.append(event)
        return None

    # Each would spin for ever where the run left the interpreter's
    # evaluation breaker set.
    sys.settrace(tracer)
    work()
    sys.settrace(None)
    sys.setprofile(tracer)
    work()
    sys.setprofile(None)
    profiler = cProfile.Profile()
    profiler.runcall(work)
    outcome["traced"] = calls.count("call") >= 2
    server.shutdown()
    print(json.dumps(outcome), flush=True)
    """
)


@pytest.mark.parametrize("where, policy_kind", [
    # The deadline came as the asynchronous TimeoutError, met by the policy:
    # off the main thread, on the main thread where the program handles the
    # signal itself, and where it blocks it.
    ("thread", "spinning"), ("main-handler", "spinning"), ("main-blocked", "spinning"),
    # Set for a policy in native code that returned without meeting it; on
    # the main thread the borrowed signal came too, and its handler ran late.
    ("thread", "native"), ("main", "native"),
])
def test_a_tracer_and_a_profiler_work_after_a_run_whose_deadline_came_asynchronously(where, policy_kind):
    outcome = child_outcome(TRACER_AFTER_A_TIMED_OUT_RUN_CHILD, where, policy_kind, timeout=60)
    assert outcome == {"raised": "TimeoutError", "traced": True}, outcome


PROGRAMS_NATIVE_ACTION_AT_THE_GIVE_BACK_CHILD = textwrap.dedent(
    """
    import json, signal, sys
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    how, runs, period = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    outcome = {"borrowed": 0, "kept": 0}

    def policy(obs, context):
        if T.native_signal_disposition(number) == "other":
            outcome["borrowed"] += 1
            # A library the policy uses sets the signal up natively and
            # starts sending it to the process from a thread of its own.
            if how == "handler":
                T.install_counting_signal_handler(number)
            else:
                T.set_native_signal_disposition(number, "ignore")
            T.start_native_signal_sender(number, period)
        return 0

    model = PyModel(policy)
    for _ in range(runs):
        try:
            model.run_local_for_episodes(server.address(), 1, max_episode_steps=2)
        finally:
            T.stop_native_signal_sender()
        if T.native_signal_disposition(number) == ("counting" if how == "handler" else "ignore"):
            outcome["kept"] += 1
        # The program puts the signal back to the default, for the next run
        # to borrow it again.
        signal.signal(number, signal.SIG_DFL)
    server.shutdown()
    print(json.dumps(outcome), flush=True)
    """
)


@pytest.mark.parametrize("how", ["handler", "ignore"])
def test_a_native_action_the_program_sets_during_the_run_is_never_written_over_as_the_run_ends(how):
    # Killed by its own signal where the default stood for an instant, the
    # child ends with -SIGRTMAX+2.
    outcome = child_outcome(PROGRAMS_NATIVE_ACTION_AT_THE_GIVE_BACK_CHILD, how, "150", "0.00002", timeout=180)
    assert outcome == {"borrowed": 150, "kept": 150}


PROGRAMS_PENDING_SIGNAL_CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    runs = int(sys.argv[1])
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    reached = []
    outcome = {"borrowed": 0, "reached": 0}

    def policy(obs, context):
        if signal.getsignal(number) not in (signal.SIG_DFL, handler):
            outcome["borrowed"] += 1
            signal.signal(number, handler)
            signal.pthread_sigmask(signal.SIG_BLOCK, {number})
            signal.raise_signal(number)
        return 0

    def handler(signum, frame):
        reached.append(signum)

    model = PyModel(policy)
    for _ in range(runs):
        model.run_local_for_episodes(server.address(), 1, max_episode_steps=2)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
        time.sleep(0.001)
        outcome["reached"] = len(reached)
        signal.signal(number, signal.SIG_DFL)
    server.shutdown()
    print(json.dumps(outcome), flush=True)
    """
)


def test_a_signal_the_program_sent_itself_during_a_run_stays_pending_for_its_own_handler():
    assert child_outcome(PROGRAMS_PENDING_SIGNAL_CHILD, "20", timeout=120) == {"borrowed": 20, "reached": 20}


CTRL_C_INSIDE_THE_INSTALL_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    how = sys.argv[1]
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    model = PyModel(lambda obs, context: 0)
    if how == "after-the-c-install":
        T.interrupt_after_deadline_install(model)
    else:
        # Python's signal.signal runs the handlers due in its own frame once
        # the C module has installed the handler: a Ctrl-C landing there.
        installing = signal.signal

        def signal_then_ctrl_c(signalnum, handler):
            previous = installing(signalnum, handler)
            if signalnum == number:
                signal.raise_signal(signal.SIGINT)
            return previous

        signal.signal = signal_then_ctrl_c
    try:
        model.run_local_for_episodes(server.address(), 1, max_episode_steps=2)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    outcome = {"raised": raised, "table": signal.getsignal(number) == signal.SIG_DFL,
               "action": T.native_signal_disposition(number)}

    def waiting(obs, context):
        threading.Event().wait(5)
        return 0

    # A later run borrows the signal again: its deadline ends the wait.
    later = PyModel(waiting)
    T.set_local_predict_timeout(later, 0.2)
    started = time.monotonic()
    try:
        later.run_local_for_episodes(server.address(), 1)
    except TimeoutError:
        outcome["later"] = time.monotonic() - started
    server.shutdown()
    print(json.dumps(outcome), flush=True)
    """
)


@pytest.mark.parametrize("how, raised", [("after-the-c-install", "KeyboardInterrupt"), ("in-signal-signal", None)])
def test_a_ctrl_c_landing_right_after_the_install_leaves_nothing_of_the_run_installed(how, raised):
    outcome = child_outcome(CTRL_C_INSIDE_THE_INSTALL_CHILD, how, timeout=60)
    assert outcome["raised"] == raised and outcome["table"] and outcome["action"] == "default", outcome
    # The limit is 0.2 s and the wait 5 s; without the signal, the wait would
    # only end at a check every second.
    assert outcome["later"] < 0.9, outcome


PROGRAMS_ASYNC_EXCEPTION_CHILD = textwrap.dedent(
    """
    import ctypes, json, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    where, when = sys.argv[1], sys.argv[2]
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    if where == "main-handler":
        signal.signal(signal.SIGRTMAX - 2, lambda *_: None)

    class Stop(Exception):
        pass

    outcome = {"raised": None, "stops": 0}

    def run():
        # The policy waits 1 s in native code; the limit is 0.3 s.
        model = PyModel(T.native_waiting_policy(1.0))
        T.set_local_predict_timeout(model, 0.3)
        target = threading.get_ident()

        def stop():
            # What a library that stops threads does, before or after the
            # deadline's own exception.
            time.sleep(0.15 if when == "before" else 0.65)
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Stop))

        stopper = threading.Thread(target=stop)
        stopper.start()
        try:
            try:
                model.run_local_for_episodes(server.address(), 1, max_episode_steps=2)
            except BaseException as e:
                outcome["raised"] = type(e).__name__
                if isinstance(e, Stop):
                    outcome["stops"] += 1
            stopper.join()
            # A Stop still pending is raised here at the latest.
            for _ in range(1000):
                pass
            time.sleep(0.05)
            for _ in range(1000):
                pass
        except Stop:
            outcome["stops"] += 1

    if where == "thread":
        runner = threading.Thread(target=run)
        runner.start()
        runner.join()
    else:
        run()
    server.shutdown()
    print(json.dumps(outcome), flush=True)
    """
)


@pytest.mark.parametrize("where", ["thread", "main", "main-handler"])
@pytest.mark.parametrize("when", ["before", "after"])
def test_the_programs_own_asynchronous_exception_ends_a_run_past_its_deadline_and_is_raised_once(where, when):
    # Off the main thread, on the main thread with the deadline's signal
    # borrowed, and where the program handles that signal itself.
    outcome = child_outcome(PROGRAMS_ASYNC_EXCEPTION_CHILD, where, when, timeout=60)
    if where == "thread" and when == "before" and korvex._korvex.__file__.endswith(".abi3.so"):
        # The stable ABI hides whether the thread has one pending: the
        # deadline's, set over the program's, is what the run raises.
        assert outcome == {"raised": "TimeoutError", "stops": 0}, outcome
        return
    assert outcome == {"raised": "Stop", "stops": 1}, outcome


DELIVERY_SENDER = textwrap.dedent(
    """
    import ctypes, os, struct, sys
    how, pid, tid, number, count = sys.argv[1], *map(int, sys.argv[2:])
    libc = ctypes.CDLL(None, use_errno=True)
    for i in range(count):
        if how == "tgkill":
            assert libc.syscall(234, pid, tid, number) == 0, ctypes.get_errno()
        else:
            # pthread_sigqueue's system call, from another process: SI_QUEUE,
            # this process's pid and uid, the value numbered.
            info = ctypes.create_string_buffer(struct.pack("iiiiiIq", number, 0, -1, 0, os.getpid(), os.getuid(), i),
                                               128)
            assert libc.syscall(297, pid, tid, number, info) == 0, ctypes.get_errno()
    """
)

DELIVERIES_FROM_ANOTHER_PROCESS_CHILD = textwrap.dedent(
    """
    import ctypes, json, os, signal, struct, subprocess, sys, threading
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    sender_source, how, count, deadline = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "deadline"
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    senders = []
    libc = ctypes.CDLL(None, use_errno=True)
    mask = ctypes.create_string_buffer(128)
    libc.sigemptyset(mask)
    libc.sigaddset(mask, number)
    info = ctypes.create_string_buffer(128)
    at_once = (ctypes.c_long * 2)(0, 0)

    def send(count):
        sender = subprocess.Popen([sys.executable, "-c", sender_source, how, str(os.getpid()),
                                   str(threading.get_native_id()), str(number), str(count)])
        assert sender.wait() == 0
        return sender.pid

    def read_all():
        read = []
        while libc.sigtimedwait(mask, info, at_once) == number:
            code, = struct.unpack_from("i", info, 8)
            pid, = struct.unpack_from("i", info, 16)
            value, = struct.unpack_from("i", info, 24)
            read.append((pid, code, value))
        return read

    # What the program reads of one such delivery outside a run.
    signal.pthread_sigmask(signal.SIG_BLOCK, {number})
    control_sender = send(1)
    (control_pid, control_code, _), = read_all()
    assert control_pid == control_sender
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})

    def policy(obs, context):
        if not senders:
            if deadline:
                # Past the limit, the deadline's signal reaches the policy,
                # which goes on.
                try:
                    threading.Event().wait(5)
                except TimeoutError:
                    pass
            # The program reads the signal with sigtimedwait from here on.
            signal.pthread_sigmask(signal.SIG_BLOCK, {number})
            senders.append(send(count))
        return 0

    model = PyModel(policy)
    T.set_local_predict_timeout(model, 0.3)
    try:
        model.run_local_for_episodes(server.address(), 1, max_episode_steps=3)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    read = read_all()
    server.shutdown()
    print(json.dumps({
        "raised": raised, "read": len(read),
        "as_sent": all(pid == senders[0] and code == control_code for pid, code, _ in read),
        "in_order": how != "tgsigqueue" or [value for _, _, value in read] == list(range(count)),
    }), flush=True)
    """
)


@pytest.mark.parametrize("how, count, deadline", [
    # Sent to the run's thread by another process (the deadline's own signal
    # goes there too), with tgkill and with a value, more than a queue's
    # worth of the old give-back, numbered.
    ("tgkill", 1, "none"), ("tgsigqueue", 5000, "none"),
    # Once the deadline's own signal came: the thread's queue is read at the
    # give-back, and the program's deliveries there go back as they were.
    ("tgkill", 3, "deadline"), ("tgsigqueue", 5000, "deadline"),
])
def test_deliveries_another_process_sent_during_a_run_reach_the_program_as_they_were_sent(how, count, deadline):
    outcome = child_outcome(DELIVERIES_FROM_ANOTHER_PROCESS_CHILD, DELIVERY_SENDER, how, str(count), deadline,
                            timeout=120)
    assert outcome == {"raised": "TimeoutError" if deadline == "deadline" else None, "read": count,
                       "as_sent": True, "in_order": True}, outcome


def test_run_local_argument_errors():
    model = PyModel(lean_policy)
    with pytest.raises(ValueError, match=r"^invalid address: "):
        model.run_local("ftp://nowhere:1")
    with pytest.raises(TypeError):
        model.run_local_for_episodes("tcp://127.0.0.1:1", 1, seeds="123")
    with pytest.raises(OverflowError):
        model.run_local_for_episodes("tcp://127.0.0.1:1", -1)
    with pytest.raises(TypeError):
        PyModel(lean_policy, allow_fusion=1)
    with pytest.raises(OverflowError):
        PyModel(lean_policy, native_chunk=2**32)


def test_a_failing_policy_fails_the_run_and_still_closes(cartpole):
    address = cartpole(lanes=1)
    closed = []

    def broken(obs, context):
        raise KeyError("no such lever")

    model = PyModel(broken, on_close=lambda: closed.append(True))
    with pytest.raises(RuntimeError, match="KeyError"):
        model.run_local_for_episodes(address, 1)
    assert closed == [True]


def missing_key_policy(obs, context):
    levers = {}
    return levers["missing"]  # raised by the dict, from C


def explicit_key_policy(obs, context):
    raise KeyError("no such lever")


def explicit_key_batch(observations, contexts):
    raise KeyError("no such lever")


def raising_close():
    raise KeyError("no such handle")


@pytest.mark.parametrize("lanes, callables, raiser", [
    (1, {"predict_fn": missing_key_policy}, "missing_key_policy"),
    (1, {"predict_fn": explicit_key_policy}, "explicit_key_policy"),
    (LANES, {"predict_fn": lean_policy, "predict_batch_fn": explicit_key_batch}, "explicit_key_batch"),
    (1, {"predict_fn": lean_policy, "on_close": raising_close}, "raising_close"),
])
def test_a_models_own_exception_is_the_cause_of_the_run_error_with_its_traceback(cartpole, lanes, callables, raiser):
    address = cartpole(lanes=lanes)
    with pytest.raises(RuntimeError) as raised:
        PyModel(**callables).run_local_for_episodes(address, lanes)
    cause = raised.value.__cause__
    assert isinstance(cause, KeyError)
    # The run's message is the exception as the last line of its traceback shows it.
    assert str(raised.value) == f"KeyError: {cause}"
    assert raiser in [frame.name for frame in traceback.extract_tb(cause.__traceback__)]


# ---------------------------------------------------------------- adapter routes


class JointEnv(gym.Env):
    """Seven joints that move to the last action; the reward is the action's sum."""

    def __init__(self, length=5):
        self.observation_space = gym.spaces.Dict({"joints": gym.spaces.Box(-1.0, 1.0, (7,), np.float32)})
        self.action_space = gym.spaces.Box(-1.0, 1.0, (7,), np.float32)
        self.length = length

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return {"joints": np.zeros(7, np.float32)}, {}

    def step(self, action):
        self.t += 1
        action = np.asarray(action, np.float32)
        return {"joints": action}, float(action.sum()), self.t >= self.length, False, {}


JOINT_TAGS = ('{"observation":{"joints":{"type":"state","role":"proprio/joint_pos"}},'
              '"action":{"components":[{"role":"action/joint_pos","dim":7}]}}')
JOINT_MODEL = ('{"input":{"state":{"type":"state","components":["proprio/joint_pos"]}},'
               '"output":{"components":[{"role":"action/joint_pos","dim":7}]}}')


def joint_route(contract):
    return {"plan": adapters_resolve(JOINT_TAGS, contract.observation_space.to_gym_space(),
                                     contract.action_space.to_gym_space(), JOINT_MODEL)}


def test_an_adapter_route_feeds_the_model_its_input_and_maps_its_action_back():
    server = PyEnvServer(JointEnv())
    server.start()
    inputs = []

    def policy(model_input, context):
        inputs.append(np.asarray(model_input["state"]).tolist())
        return [0.5] * 7

    try:
        report = PyModel(policy, configure_fn=joint_route).run_local_for_episodes(server.address(), 2, seeds=[1, 2])
    finally:
        server.shutdown()
    assert [e["reward"] for e in report["episodes"]] == [17.5, 17.5]
    assert inputs[0] == [0.0] * 7 and inputs[1] == [0.5] * 7


def test_the_batch_corner_gets_every_lane_of_a_predict_with_its_context():
    server = PyEnvServer([JointEnv(), JointEnv()])
    server.start()
    calls = []

    def batch(inputs, contexts):
        calls.append((len(inputs), [list(c) for c in contexts]))
        return [[0.25] * 7 for _ in inputs]

    try:
        report = PyModel(lambda i, c: [0.0] * 7, configure_fn=joint_route, predict_batch_fn=batch,
                         ).run_local_for_episodes(server.address(), 2, seeds=[1, 2])
    finally:
        server.shutdown()
    assert [e["reward"] for e in report["episodes"]] == [8.75, 8.75]
    assert calls and all(n >= 1 and ctx == [["episode_id", "episode_seed"]] * n for n, ctx in calls)


def test_a_batch_answer_of_the_wrong_length_fails_the_run():
    server = PyEnvServer([JointEnv(), JointEnv()])
    server.start()
    try:
        # Two lanes whose requests meet share one batch call, so the call saw one or two lanes.
        with pytest.raises(RuntimeError, match=r"predict_batch returned 0 actions for [12] lanes"):
            PyModel(lambda i, c: [0.0] * 7, configure_fn=joint_route,
                    predict_batch_fn=lambda inputs, contexts: iter([])).run_local_for_episodes(server.address(), 2)
    finally:
        server.shutdown()


@pytest.mark.parametrize("answer, message", [
    (lambda plan: {}, "ValueError: served route is missing 'plan'"),
    (lambda plan: 5, "TypeError: 'int' object cannot be converted to 'dict'"),
    (lambda plan: {"plan": "a plan"}, "TypeError: served route 'plan' is not an AdapterPlan"),
    (lambda plan: {"plan": plan, "customs": None}, "TypeError: "),
])
def test_configure_answers_that_fail_the_route(answer, message):
    server = PyEnvServer(JointEnv())
    server.start()
    closed = []

    def configure(contract):
        return answer(joint_route(contract)["plan"])

    try:
        with pytest.raises(RuntimeError) as raised:
            PyModel(lambda i, c: [0.0] * 7, configure_fn=configure,
                    on_close=lambda: closed.append(True)).run_local_for_episodes(server.address(), 1)
    finally:
        server.shutdown()
    assert message in str(raised.value)
    assert closed == [True]


def test_configure_answers_that_are_accepted():
    server = PyEnvServer(JointEnv())
    server.start()
    seen = []

    def configure(contract):
        seen.append(contract)
        return {"plan": joint_route(contract)["plan"], "obs_encodings": None, "action_encodings": None,
                "something else": 1}

    try:
        report = PyModel(lambda i, c: [0.0] * 7, configure_fn=configure).run_local_for_episodes(server.address(), 1)
        assert len(report["episodes"]) == 1
        spec_less = PyModel(lambda o, c: np.zeros(7, np.float32), configure_fn=lambda contract: None)
        assert len(spec_less.run_local_for_episodes(server.address(), 1)["episodes"]) == 1
    finally:
        server.shutdown()
    assert seen[0].id == server.env_contract.id


# ---------------------------------------------------------------- serving and the model client


def test_serve_and_model_client_predict_reset_and_close(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    contexts, ended, closed = [], [], []

    def policy(obs, context):
        contexts.append(dict(context))
        return lean_policy(obs, context)

    model = PyModel(policy, on_episode_end=ended.append, on_close=lambda: closed.append(True))
    thread, outcome = serve_model(model, address)
    client = connect(address, cartpole_contract, (thread, outcome), request_timeout_seconds=10)
    assert client.address() == address
    assert len(client.env_id()) == 36
    assert isinstance(client.observation_space(), gym.spaces.Box)
    assert client.action_space() == gym.spaces.Discrete(2)

    obs = np.array([0.0, 0.0, 0.05, 0.0], dtype=np.float32)
    client.reset()
    assert client.predict(obs) == 1
    assert client.predict(-obs) == 0
    first_episode = contexts[0]["episode_id"]
    assert contexts[0]["episode_seed"] is None

    client.reset(7)
    client.predict(obs)
    assert contexts[-1]["episode_seed"] == 7
    assert contexts[-1]["episode_id"] != first_episode
    assert ended == [first_episode]  # reported with the first predict after the reset
    client.close()
    with pytest.raises(ConnectionError, match="^not connected$"):
        client.predict(obs)
    assert client.env_id() and client.address() == address

    thread.join(timeout=15)
    assert not thread.is_alive() and "error" not in outcome
    assert closed == [True]


@pytest.mark.parametrize("form", [list, tuple, np.array])
def test_a_chunk_of_five_at_horizon_three_gives_one_plus_two_frames(cartpole_contract, form, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    calls = []

    def chunk(obs, horizon, context):
        calls.append(horizon)
        return form([1, 0, 1, 1, 0])

    model = PyModel(lean_policy, configure_fn=lambda contract: None, predict_chunk_fn=chunk)
    thread, outcome = serve_model(model, address)
    client = connect(address, cartpole_contract, (thread, outcome), execution_horizon=3, request_timeout_seconds=10)
    obs = np.zeros(4, dtype=np.float32)
    client.reset()
    actions = [client.predict(obs) for _ in range(3)]
    assert actions == [1, 0, 1] and calls == [3]  # one request: its frame and two replayed
    client.predict(obs)
    assert calls == [3, 3]
    client.close()
    thread.join(timeout=15)
    assert "error" not in outcome


def test_horizon_zero_on_the_client_acts_as_one(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    calls = []

    def chunk(obs, horizon, context):
        calls.append(horizon)
        return [1, 0, 1]

    model = PyModel(lambda obs, ctx: 0, configure_fn=lambda contract: None, predict_chunk_fn=chunk)
    thread, outcome = serve_model(model, address)
    client = connect(address, cartpole_contract, (thread, outcome), execution_horizon=0, request_timeout_seconds=10)
    obs = np.zeros(4, dtype=np.float32)
    client.reset()
    assert [client.predict(obs) for _ in range(3)] == [0, 0, 0]  # predict_fn every step, no chunk
    assert calls == []
    client.close()
    thread.join(timeout=15)
    assert "error" not in outcome


CHUNKING_INACTIVE = ("runtime pinned execution_horizon > 1 but the model defines no chunk corner (predict_chunk); "
                     "chunking is inactive — the model re-plans every step")


@pytest.mark.parametrize("configure, chunks", [(joint_route, True), (lambda contract: None, False)])
def test_only_a_batch_chunk_corner_warns_that_chunking_is_inactive_exactly_where_it_is(capfd, configure, chunks):
    # With a plan the batched chunk corner serves the route; without one only
    # predict_chunk would, so the model re-plans every step.
    server = PyEnvServer(JointEnv(length=8))
    server.start()
    calls = []

    def chunk_batch(inputs, horizon, contexts):
        calls.append(horizon)
        return [[[0.5] * 7] * horizon for _ in inputs]

    try:
        model = PyModel(lambda obs, context: [0.5] * 7, configure_fn=configure, predict_chunk_batch_fn=chunk_batch)
        report = model.run_local_for_episodes(server.address(), 2, execution_horizon=4, seeds=[1, 2])
    finally:
        server.shutdown()
    assert [e["steps"] for e in report["episodes"]] == [8, 8]
    warnings = [line for line in capfd.readouterr().err.splitlines() if CHUNKING_INACTIVE in line]
    if chunks:
        assert calls == [4] * 4 and warnings == []  # 16 steps, 4 actions per call
    else:
        assert calls == [] and len(warnings) == 1


def test_native_chunk_mismatch_names_the_declared_the_returned_and_the_horizon(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    model = PyModel(lean_policy, configure_fn=lambda contract: None,
                    predict_chunk_fn=lambda obs, h, ctx: [0, 1, 0, 1, 0], native_chunk=4)
    thread, outcome = serve_model(model, address)
    client = connect(address, cartpole_contract, (thread, outcome), execution_horizon=3, request_timeout_seconds=10)
    client.reset()
    with pytest.raises(RuntimeError) as raised:
        client.predict(np.zeros(4, dtype=np.float32))
    assert ("model declares native_chunk=4 but its chunk corner returned 5 frames at execution_horizon=3: "
            "return the WHOLE native chunk") in str(raised.value)
    client.close()
    thread.join(timeout=15)


def test_an_on_episode_end_that_raises_fails_the_predict_that_reports_the_end(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"

    refused = []

    def refuse(episode_id):
        if not refused:
            refused.append(episode_id)
            raise ValueError(f"cannot forget {episode_id}")

    model = PyModel(lean_policy, on_episode_end=refuse)
    thread, outcome = serve_model(model, address)
    client = connect(address, cartpole_contract, (thread, outcome), request_timeout_seconds=10)
    obs = np.zeros(4, dtype=np.float32)
    client.reset()
    client.predict(obs)
    client.reset()
    with pytest.raises(RuntimeError, match="ValueError: cannot forget "):
        client.predict(obs)
    client.predict(obs)  # the end was reported once; the next predict goes through
    client.close()
    thread.join(timeout=15)
    assert "error" not in outcome


def test_a_closed_model_client_ignores_a_second_close_and_a_reset(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    closed = []
    thread, outcome = serve_model(PyModel(lean_policy, on_close=lambda: closed.append(True)), address)
    client = connect(address, cartpole_contract, (thread, outcome), request_timeout_seconds=10)
    client.reset(3)
    client.predict(np.zeros(4, dtype=np.float32))
    client.close()
    assert client.close() is None
    assert client.reset() is None
    assert client.reset(7) is None
    assert client.close() is None
    thread.join(timeout=15)
    assert not thread.is_alive() and "error" not in outcome
    assert closed == [True]


def test_model_client_contract_from_attributes(cartpole_contract):
    plain = types.SimpleNamespace(
        id="CartPole-v1", num_envs=2, render_mode=None, metadata=None,
        observation_space=cartpole_contract.observation_space, action_space=cartpole_contract.action_space)
    with pytest.raises(Exception, match="num_envs=2"):
        PyModelClient("tcp://127.0.0.1:1", plain, connect_timeout_seconds=5)
    plain.action_space = "Discrete(2)"
    with pytest.raises(TypeError, match="^env contract action_space is not a Korvex space spec$"):
        PyModelClient("tcp://127.0.0.1:1", plain)
    plain.action_space = cartpole_contract.action_space
    del plain.metadata
    with pytest.raises(AttributeError):
        PyModelClient("tcp://127.0.0.1:1", plain)


def test_model_client_timeouts_and_addresses(cartpole_contract):
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^connect_timeout_seconds, must be a non-negative finite float or None$"):
            PyModelClient("tcp://127.0.0.1:1", cartpole_contract, connect_timeout_seconds=bad)
    with pytest.raises(Exception, match="unix sockets are not supported"):
        PyModelClient("unix:///tmp/nothing.sock", cartpole_contract)


def test_model_client_connect_timeout(cartpole_contract):
    import socket

    with socket.socket() as silent:  # accepts connections, never speaks
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=r"^remote model connect timed out after 0\.500s$"):
            PyModelClient(f"tcp://127.0.0.1:{silent.getsockname()[1]}", cartpole_contract, connect_timeout_seconds=0.5)
        assert time.monotonic() - start < 3.0


def test_model_client_connect_timeout_bounds_a_silent_peer_past_ten_seconds(cartpole_contract):
    """A peer that takes the connection and never speaks HTTP/2: the client
    waits for it until its own connect timeout of 15 s, not the 10 s a single
    connection attempt gets without one."""
    import socket

    connections = []
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)

        def take():  # accepts and reads nothing
            try:
                while True:
                    connections.append(silent.accept()[0])
            except OSError:
                pass

        threading.Thread(target=take, daemon=True).start()
        address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        start = time.monotonic()
        with pytest.raises(TimeoutError) as raised:
            PyModelClient(address, cartpole_contract, connect_timeout_seconds=15)
        took = time.monotonic() - start
        silent.shutdown(socket.SHUT_RDWR)
    for conn in connections:
        conn.close()
    assert str(raised.value) == "remote model connect timed out after 15.000s"
    assert 15.0 <= took < 20.0
    assert len(connections) == 1
    assert type(raised.value.__cause__) is ConnectionError
    assert str(raised.value.__cause__) == f"no model endpoint answered at {address}"


def test_model_client_request_timeout_abandons_the_predict_and_the_next_one_waits_for_it(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    release = threading.Event()
    order = []

    def held_first(obs, context):
        if not order:
            order.append("abandoned predict began")
            release.wait(60)
            order.append("abandoned predict answered")
            return 1
        order.append("next predict began")
        return 0

    thread, outcome = serve_model(PyModel(held_first), address)
    client = connect(address, cartpole_contract, (thread, outcome), request_timeout_seconds=2.0)
    client.reset()
    obs = np.zeros(4, dtype=np.float32)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^remote model request timed out after 2\.000s$"):
        client.predict(obs)
    assert time.monotonic() - start < 10.0
    assert order == ["abandoned predict began"]

    # The next predict goes out while the abandoned one still holds the model:
    # it waits for it, and the abandoned one's late answer (1) is not taken
    # for its own (0).
    result = {}

    def next_predict():
        result["action"] = client.predict(obs)
        result["returned"] = time.monotonic()

    worker = threading.Thread(target=next_predict)
    worker.start()
    try:
        while worker.is_alive():  # until the worker is inside the call
            try:
                client.env_id()
            except RuntimeError as e:
                assert str(e).startswith("Already mutably borrowed")
                break
        time.sleep(0.2)  # gives its request time to go out first (not needed for the outcome)
    finally:
        released = time.monotonic()
        release.set()
    worker.join(30)
    assert result["action"] == 0
    assert result["returned"] > released
    assert order == ["abandoned predict began", "abandoned predict answered", "next predict began"]
    client.close()
    thread.join(timeout=15)
    assert "error" not in outcome


def test_model_client_serves_one_call_at_a_time(cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    entered, release = threading.Event(), threading.Event()

    def held(obs, ctx):
        entered.set()
        release.wait(60)
        return 0

    thread, outcome = serve_model(PyModel(held), address)
    client = connect(address, cartpole_contract, (thread, outcome), request_timeout_seconds=30)
    client.reset()
    worker = threading.Thread(target=client.predict, args=(np.zeros(4, dtype=np.float32),))
    worker.start()
    try:
        # The predict has reached the model, so the worker is inside the
        # client's call until the release.
        assert entered.wait(30)
        with pytest.raises(RuntimeError, match="^Already borrowed"):
            client.reset()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
            client.env_id()
        assert worker.is_alive()
    finally:
        release.set()
    worker.join()
    client.close()
    thread.join(timeout=15)


def test_serve_rejects_a_bad_address_before_building_anything():
    closed = []
    with pytest.raises(ValueError, match=r"^invalid address: "):
        PyModel(lean_policy, on_close=lambda: closed.append(True)).serve("ftp://x:1")
    assert closed == []


def test_serve_on_a_taken_port_is_a_server_error_and_never_closes_the_model():
    import socket

    closed = []
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        with pytest.raises(RuntimeError, match="^server error: "):
            PyModel(lean_policy, on_close=lambda: closed.append(True)).serve(f"127.0.0.1:{taken.getsockname()[1]}")
    assert closed == []


def test_serve_warns_on_a_non_loopback_bind(capfd):
    model = PyModel(lean_policy)
    model.serve("tcp://0.0.0.0:0", ServeOptions(idle_timeout_seconds=0.2))
    err = capfd.readouterr().err
    assert "WARN" in err and "no token" in err
    model.serve("tcp://127.0.0.1:0", ServeOptions(idle_timeout_seconds=0.2))
    assert "no token" not in capfd.readouterr().err


# ---------------------------------------------------------------- garbage collection


class PolicyWithItsOwnModel:
    """A policy that keeps the model built over its own bound methods: a
    reference cycle through the model that only the garbage collector breaks."""

    def __init__(self):
        self.weights = bytearray(4 << 20)
        self.model = PyModel(
            self.predict, configure_fn=self.configure, on_episode_end=self.episode_end, on_close=self.close,
            predict_chunk_fn=self.predict_chunk, predict_batch_fn=self.predict_batch,
            predict_chunk_batch_fn=self.predict_chunk_batch)

    def predict(self, obs, context):
        return lean_policy(obs, context)

    def configure(self, contract):
        return None

    def episode_end(self, episode_id):
        pass

    def close(self):
        pass

    def predict_chunk(self, obs, horizon, context):
        return [lean_policy(obs, context)] * horizon

    def predict_batch(self, inputs, contexts):
        return [0 for _ in inputs]

    def predict_chunk_batch(self, inputs, horizon, contexts):
        return [[0] * horizon for _ in inputs]


def test_the_collector_frees_a_policy_that_holds_a_model_of_its_own_methods(cartpole):
    address = cartpole(1)
    policies = [PolicyWithItsOwnModel() for _ in range(5)]
    report = policies[0].model.run_local_for_episodes(address, 1, seeds=[3], max_episode_steps=5)
    assert len(report["episodes"]) == 1
    refs = [weakref.ref(p) for p in policies]
    del policies, report
    gc.collect()
    assert [r() for r in refs[1:]] == [None] * 4
    # The run's handler lets its own references go on a thread of the
    # runtime, which needs the interpreter lock for it: soon, not at once.
    deadline = time.monotonic() + 30
    while refs[0]() is not None and time.monotonic() < deadline:
        time.sleep(0.01)
        gc.collect()
    assert refs[0]() is None


def test_a_model_left_in_a_global_leaks_nothing_at_exit():
    script = textwrap.dedent(
        """
        from korvex._korvex import PyModel

        class Policy:
            def predict(self, obs, context):
                return 0

        policy = Policy()
        policy.model = PyModel(policy.predict, on_close=policy.predict)
        model = PyModel(lambda obs, context: model)
        print("end of script", flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "end of script"
    assert "leak" not in proc.stderr, proc.stderr


# ------------------------------------------------- hostile and vanishing peers

# A length-delimited field 1 that claims 5 bytes and carries 2: no message.
UNDECODABLE = "0a056162"


def cartpole_leaves(obs):
    """A one-lane CartPole observation as the raw slabs of a batched value."""
    return [np.asarray(obs, dtype=np.float32).tobytes().hex()]


def test_an_undecodable_message_ends_the_model_join_stream_with_an_error(generated, cartpole_contract, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    # Idle long enough for a scripted client to start in its own process.
    thread, outcome = serve_model(PyModel(lean_policy), address, idle_seconds=5)
    connect(address, cartpole_contract, (thread, outcome)).close()  # listening
    leaves = cartpole_leaves(np.zeros(4))
    result = run_model_script(generated, address, [
        {"op": "predict", "request_id": "before", "env_id": "unresolved", "leaves": leaves},
        {"op": "bytes", "hex": UNDECODABLE},
        {"op": "predict", "request_id": "after", "env_id": "unresolved", "leaves": leaves},
    ])
    # What came before is answered, nothing after is read, and the call ends
    # with an error rather than OK.
    assert [r["request_id"] for r in result["replies"]] == ["before"]
    assert result["status"] == "INTERNAL"
    assert result["details"] == "failed to decode Protobuf message: JoinRequest.kind: buffer underflow"
    thread.join(timeout=20)
    assert not thread.is_alive() and "error" not in outcome


VANISHING_CLIENT = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    from korvex._korvex import PyEnvServer, PyModelClient
    import gymnasium as gym

    server = PyEnvServer(gym.make("CartPole-v1"))
    contract = server.env_contract
    server.shutdown()
    client = PyModelClient(sys.argv[1], contract, connect_timeout_seconds=10, request_timeout_seconds=10)
    client.reset()
    client.predict(np.zeros(4, dtype=np.float32))
    print(client.env_id(), flush=True)
    os._exit(0)  # no close(), no clean-up: the process is simply gone
    """
)


@pytest.mark.parametrize("how", ["dropped without close", "process exits"])
def test_the_route_of_a_model_client_that_goes_away_no_longer_answers(generated, cartpole_contract, how, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    thread, outcome = serve_model(PyModel(lean_policy), address, idle_seconds=5)
    obs = np.array([0.0, 0.0, 0.05, 0.0], dtype=np.float32)
    leaves = cartpole_leaves(obs)
    client = connect(address, cartpole_contract, (thread, outcome), request_timeout_seconds=10)
    if how == "dropped without close":
        client.reset()
        assert client.predict(obs) == 1
        env_id = client.env_id()
        # While its client lives, the route answers anyone who names it.
        alive = run_model_script(generated, address, [
            {"op": "predict", "request_id": "alive", "env_id": env_id, "leaves": leaves}])
        assert [r["kind"] for r in alive["replies"]] == ["predict"]
        del client
        gc.collect()
    else:
        client.close()
        proc = subprocess.run([sys.executable, "-c", VANISHING_CLIENT, address], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr
        env_id = proc.stdout.strip().splitlines()[-1]
    gone = run_model_script(generated, address, [
        {"op": "predict", "request_id": "gone", "env_id": env_id, "leaves": leaves, "until_error_within": 10}])
    assert gone["replies"][-1]["kind"] == "error", gone
    assert "model env adapter was not resolved" in gone["replies"][-1]["message"]
    thread.join(timeout=20)
    assert not thread.is_alive() and "error" not in outcome


# ---------------------------------------------------------------- predict_seed


def fnv1a_low32(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) % 2**64
    return h & 0xFFFFFFFF


@pytest.mark.parametrize("seed, index", [(0, 0), (-1, 2**64 - 1), (7, 3), (2**63 - 1, 12345), (-(2**63), 1)])
def test_predict_seed_is_fnv1a_of_the_seed_a_marker_and_the_index(seed, index):
    data = seed.to_bytes(8, "little", signed=True) + b"\xfe" + index.to_bytes(8, "little")
    assert predict_seed(seed, index) == fnv1a_low32(data)
    assert 0 <= predict_seed(seed, index) < 2**32


def test_predict_seed_known_value_and_argument_errors():
    assert predict_seed(0, 0) == 3060724065
    with pytest.raises(OverflowError):
        predict_seed(0, -1)
    with pytest.raises(OverflowError):
        predict_seed(2**63, 0)
    with pytest.raises(TypeError):
        predict_seed("0", 0)


def test_predict_seed_docstring_opens_with_what_it_is():
    lines = predict_seed.__doc__.splitlines()
    assert lines[0] == "predict_seed(episode_seed, predict_index)"
    assert lines[2] == "The per-predict sampling seed for an episode's `predict_index`-th re-plan."
