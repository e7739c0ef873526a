"""PyVectorEnvClient hands back one batched observation, as Gymnasium's vector
environments do: a Box gives one Tensor with a leading lane axis, a Dict a dict
of such batches. Checked against SyncVectorEnv stepping the same environments
with the same seeds and actions, value by value (shape, dtype and bytes)."""

import gymnasium as gym
import numpy as np
import pytest

from korvex import _korvex
from korvex._korvex import PyEnvServer, PyVectorEnvClient, PyVectorEnvServer


class DictObsEnv(gym.Env):
    """Dict observations with a float vector, an integer image and a nested
    Box; every value derives from the seed and the actions taken."""

    observation_space = gym.spaces.Dict(
        {
            "position": gym.spaces.Box(-10.0, 10.0, (2,), np.float32),
            "pixels": gym.spaces.Box(0, 255, (2, 3), np.uint8),
            "nested": gym.spaces.Dict({"speed": gym.spaces.Box(-1.0, 1.0, (1,), np.float64)}),
        }
    )
    action_space = gym.spaces.Discrete(3)

    def _obs(self):
        return {
            "position": self._position.copy(),
            "pixels": self._pixels.copy(),
            "nested": {"speed": np.array([self._speed], np.float64)},
        }

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self._position = self.np_random.uniform(-1, 1, 2).astype(np.float32)
        self._pixels = self.np_random.integers(0, 256, (2, 3), dtype=np.uint8)
        self._speed = float(self.np_random.uniform(-1, 1))
        return self._obs(), {}

    def step(self, action):
        self._position = (self._position + np.float32(action) * np.float32(0.25)).astype(np.float32)
        self._pixels = (self._pixels + np.uint8(action + 1)).astype(np.uint8)
        self._speed = self._speed / 2
        return self._obs(), 1.0, False, False, {}


def assert_same_batch(got, expected):
    if isinstance(expected, dict):
        assert isinstance(got, dict) and list(got) == list(expected)
        for key in expected:
            assert_same_batch(got[key], expected[key])
        return
    assert isinstance(got, _korvex.Tensor)
    got = np.asarray(got)
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype
    assert got.tobytes() == expected.tobytes()


def run_both(client, reference, seeds, actions):
    obs, _ = client.reset(seeds=seeds)
    expected, _ = reference.reset(seed=seeds if len(seeds) > 1 else seeds[0])
    assert_same_batch(obs, expected)
    for action in actions:
        obs, rewards, terminated, truncated, _ = client.step(np.asarray(action, dtype=np.int64))
        expected, expected_rewards, expected_terminated, expected_truncated, _ = reference.step(
            np.asarray(action, dtype=np.int64)
        )
        assert_same_batch(obs, expected)
        np.testing.assert_array_equal(np.asarray(rewards), expected_rewards)
        np.testing.assert_array_equal(np.asarray(terminated), expected_terminated)
        np.testing.assert_array_equal(np.asarray(truncated), expected_truncated)


# A few steps that end no CartPole episode, so no lane restarts on its own.
ACTIONS = [[1, 0, 1], [0, 1, 1], [1, 1, 0], [0, 0, 1]]


def test_cartpole_lanes_match_sync_vector_env(started_servers):
    server = started_servers(PyEnvServer([gym.make("CartPole-v1") for _ in range(3)]))
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
    reference = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(3)])
    run_both(client, reference, [7, 8, 9], ACTIONS)
    client.close()


def test_served_sync_vector_env_matches_sync_vector_env(started_servers):
    def make():
        return gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(3)])

    server = started_servers(PyVectorEnvServer(make()))
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
    run_both(client, make(), [4, 5, 6], ACTIONS)
    client.close()


def test_native_vector_env_matches_the_same_env_stepped_locally(started_servers):
    def make():
        return gym.make_vec("CartPole-v1", num_envs=3, vectorization_mode="vector_entry_point")

    server = started_servers(PyVectorEnvServer(make()))
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
    run_both(client, make(), [11], ACTIONS)
    client.close()


def test_dict_observations_batch_leaf_by_leaf(started_servers):
    server = started_servers(PyEnvServer([DictObsEnv() for _ in range(3)]))
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
    reference = gym.vector.SyncVectorEnv([DictObsEnv for _ in range(3)])
    run_both(client, reference, [1, 2, 3], [[0, 1, 2], [2, 2, 0], [1, 0, 1]])
    client.close()


def test_lanes_that_sit_back_to_back_in_one_storage_stack_without_a_copy():
    import _korvex_testing as T

    batch = _korvex.Tensor(np.arange(12, dtype=np.float32).tobytes(), [3, 4], "float32")
    space = gym.spaces.Box(-100, 100, (4,), np.float32)
    stacked = T.stack_unstacked(batch, space)
    assert isinstance(stacked, _korvex.Tensor)
    assert np.asarray(stacked).shape == (3, 4)
    assert np.asarray(stacked).tobytes() == np.asarray(batch).tobytes()
    assert T.shares_storage(stacked, batch)


class NestedObsEnv(gym.Env):
    """A Tuple observation holding a Dict and a Tuple, with Discrete and Box
    leaves, or (dict_outside) a Dict holding a Tuple."""

    action_space = gym.spaces.Discrete(3)

    def __init__(self, dict_outside=False):
        inner = gym.spaces.Tuple((gym.spaces.Discrete(4, start=1), gym.spaces.Box(-5.0, 5.0, (2,), np.float32)))
        leaves = gym.spaces.Dict({"count": gym.spaces.Discrete(100), "pair": inner})
        self.dict_outside = dict_outside
        self.observation_space = (
            gym.spaces.Dict({"leaves": leaves, "level": gym.spaces.Box(0, 9, (3,), np.int32)})
            if dict_outside
            else gym.spaces.Tuple((leaves, inner))
        )

    def _obs(self):
        pair = (1 + self._count % 4, self._where.copy())
        leaves = {"count": self._count, "pair": pair}
        if self.dict_outside:
            return {"leaves": leaves, "level": np.full(3, self._count % 10, np.int32)}
        return (leaves, (1 + (self._count + 1) % 4, -self._where))

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self._count = int(self.np_random.integers(0, 50))
        self._where = self.np_random.uniform(-1, 1, 2).astype(np.float32)
        return self._obs(), {}

    def step(self, action):
        self._count += int(action)
        self._where = (self._where + np.float32(0.5) * np.float32(action)).astype(np.float32)
        return self._obs(), float(action), self._count > 60, False, {}


def assert_same_values(got, expected):
    """Batches compared by value: Gymnasium batches Discrete lanes into an
    array where the client gives a list of ints."""
    if isinstance(expected, dict):
        assert isinstance(got, dict) and sorted(got) == sorted(expected)
        for key in expected:
            assert_same_values(got[key], expected[key])
    elif isinstance(expected, tuple):
        assert isinstance(got, tuple) and len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same_values(g, e)
    else:
        np.testing.assert_array_equal(np.asarray(got), expected)
        if isinstance(got, _korvex.Tensor):
            assert np.asarray(got).dtype == expected.dtype


def step_both(client, reference, seeds, actions):
    obs, _ = client.reset(seeds=seeds)
    expected, _ = reference.reset(seed=seeds)
    assert_same_values(obs, expected)
    for action in actions:
        got = client.step(np.asarray(action, dtype=np.int64))
        want = reference.step(np.asarray(action, dtype=np.int64))
        assert_same_values(got[0], want[0])
        for g, w in zip(got[1:4], want[1:4]):
            np.testing.assert_array_equal(np.asarray(g), w)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: gym.make("Blackjack-v1"), id="blackjack"),
        pytest.param(NestedObsEnv, id="tuple-of-dict-and-tuple"),
        pytest.param(lambda: NestedObsEnv(dict_outside=True), id="dict-of-tuple"),
    ],
)
def test_served_vector_env_with_tuple_and_dict_observations_matches_sync_vector_env(started_servers, make):
    server = started_servers(PyVectorEnvServer(gym.vector.SyncVectorEnv([make for _ in range(3)])))
    client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
    reference = gym.vector.SyncVectorEnv([make for _ in range(3)])
    # Enough steps for episodes to end and lanes to restart on their own.
    actions = [[1, 0, 1], [0, 1, 1], [1, 1, 0], [0, 0, 1], [1, 1, 1], [2, 0, 1], [0, 2, 2]] * 3
    step_both(client, reference, [21, 22, 23], [[a % 2 for a in row] for row in actions])
    client.close()
