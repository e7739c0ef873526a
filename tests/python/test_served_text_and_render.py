"""What a served environment's Text spaces and renders look like to a client:
a Text space keeps the environment's charset, so that samples drawn from the
client's space are valid there; render modes that give no image are refused
by name; a served vector environment renders the frame of the lane asked
for, as Gymnasium's vector environments render one frame per lane."""

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import EnvironmentException, PyEnvClient, PyEnvServer, PyVectorEnvClient, PyVectorEnvServer


class TextEnv(gym.Env):
    """Text actions under Gymnasium's default charset, refused when invalid."""

    def __init__(self, charset=None):
        extra = {} if charset is None else {"charset": charset}
        self.observation_space = gym.spaces.Text(8, **extra)
        self.action_space = gym.spaces.Text(6, min_length=2, **extra)

    def reset(self, *, seed=None, options=None):
        return "start", {}

    def step(self, action):
        if not self.action_space.contains(action):
            raise ValueError(f"invalid action {action!r}")
        return action[:8], 0.0, False, False, {}


class PictureEnv(gym.Env):
    """Frames whose colour is the state, a state drawn from the seed."""

    metadata = {"render_modes": ["rgb_array", "ansi", "rgb_array_list", "words"]}

    def __init__(self, render_mode="rgb_array"):
        self.render_mode = render_mode
        self.observation_space = gym.spaces.Discrete(5)
        self.action_space = gym.spaces.Discrete(2)
        self.rendered = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.shade = int(self.np_random.integers(0, 200))
        return 0, {}

    def step(self, action):
        self.shade += int(action) + 1
        return 0, 0.0, False, False, {}

    def render(self):
        self.rendered += 1
        if self.render_mode in ("ansi", "words"):
            return f"shade {self.shade}"
        frame = np.zeros((4, 6, 3), np.uint8)
        frame[..., 0] = self.shade
        frame[1, 2] = (1, 2, 3)
        return [frame] if self.render_mode.endswith("_list") else frame


@pytest.fixture
def serving(started_servers):
    """Starts a server and returns a client of it; the clients close before
    their servers shut down."""
    clients = []

    def serve(server, client_class=PyEnvClient):
        started_servers(server)
        client = client_class(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
        clients.append(client)
        return client

    yield serve
    for client in clients:
        client.close()


@pytest.mark.parametrize("charset", [None, "xyz"], ids=["default", "given"])
def test_samples_of_the_clients_text_space_are_valid_for_the_served_environment(serving, charset):
    env = TextEnv(charset)
    client = serving(PyEnvServer(env))
    space = client.action_space()
    assert space.character_set == env.action_space.character_set
    client.reset()
    space.seed(5)
    samples = [space.sample() for _ in range(200)]
    assert all(env.action_space.contains(s) for s in samples)
    for sample in samples[:20]:
        assert client.step(sample)[0] == sample[:8]


@pytest.mark.parametrize("mode", ["ansi", "rgb_array_list"])
def test_render_modes_without_one_image_are_refused_by_name(serving, mode):
    env = PictureEnv(mode)
    client = serving(PyEnvServer(env))
    client.reset()
    with pytest.raises(EnvironmentException) as raised:
        client.render()
    assert (
        f'render mode "{mode}" is not supported: a served environment renders image frames '
        '(render_mode "rgb_array")'
    ) in str(raised.value)
    # Refused before the environment was asked; the client stays usable.
    assert env.rendered == 0
    client.step(1)


def test_a_render_that_returns_text_under_another_mode_is_refused_with_the_mode(serving):
    client = serving(PyEnvServer(PictureEnv("words")))
    client.reset()
    with pytest.raises(EnvironmentException) as raised:
        client.render()
    assert (
        'render() returned text under render mode "words": a served environment renders image frames '
        '(render_mode "rgb_array")'
    ) in str(raised.value)


def test_served_vector_env_renders_the_frame_of_each_lane_like_sync_vector_env(serving):
    client = serving(PyVectorEnvServer(gym.vector.SyncVectorEnv([PictureEnv for _ in range(3)])), PyVectorEnvClient)
    reference = gym.vector.SyncVectorEnv([PictureEnv for _ in range(3)])
    client.reset(seeds=[1, 2, 3])
    reference.reset(seed=[1, 2, 3])
    for actions in ([0, 1, 1], [1, 0, 0]):
        client.step(np.asarray(actions))
        reference.step(np.asarray(actions))
        frames = reference.render()
        assert isinstance(frames, tuple) and len(frames) == 3
        for lane, expected in enumerate(frames):
            got = np.asarray(client.render(lane))
            assert got.dtype == np.uint8 and got.shape == expected.shape
            np.testing.assert_array_equal(got, expected)
        # No lane named: lane 0, as for the lane servers.
        np.testing.assert_array_equal(np.asarray(client.render()), frames[0])
    with pytest.raises(EnvironmentException, match="env_index 3 out of range for 3 sub-environments"):
        client.render(3)
