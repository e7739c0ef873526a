"""A plan resolved from a model spec and the contract of a served Gymnasium
image environment, applied to the observations the environment really
sends: equal to the model engine's own result, and to an independent NumPy
reference of the same area resize and normalisation."""

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import PyEnvClient, PyEnvServer, Tensor, adapters_resolve

import _korvex_testing as T

H, W = 60, 80


class CameraEnv(gym.Env):
    """A camera frame of seeded noise and seven joint positions."""

    def __init__(self):
        self.observation_space = gym.spaces.Dict({
            "pixels": gym.spaces.Box(0, 255, (H, W, 3), np.uint8),
            "joints": gym.spaces.Box(-1.0, 1.0, (7,), np.float32),
        })
        self.action_space = gym.spaces.Box(-1.0, 1.0, (7,), np.float32)
        self.rng = np.random.default_rng(0)

    def _obs(self):
        return {"pixels": self.rng.integers(0, 256, (H, W, 3), dtype=np.uint8),
                "joints": self.rng.uniform(-1, 1, 7).astype(np.float32)}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.rng = np.random.default_rng(seed)
        return self._obs(), {}

    def step(self, action):
        return self._obs(), 0.0, False, False, {}


ENV_TAGS = ('{"observation":{"pixels":{"type":"image","role":"image/primary"},'
            '"joints":{"type":"state","role":"proprio/joint_pos"}},'
            '"action":{"components":[{"role":"action/joint_pos","dim":7}]}}')


def model_spec(resample, height, width, fit):
    fit = ',"fit":"%s"' % fit if fit else ""
    return ('{"input":{"image":{"type":"image","role":"image/primary","height":%d,"width":%d,"dtype":"float32",'
            '"normalize":[-1,1],"resample":"%s"%s},"state":{"type":"state","components":["proprio/joint_pos"]}},'
            '"output":{"components":[{"role":"action/joint_pos","dim":7}]}}' % (height, width, resample, fit))


@pytest.fixture
def served(started_servers):
    server = started_servers(PyEnvServer(CameraEnv()))
    client = PyEnvClient(server.address(), connect_timeout_seconds=10)
    yield client
    client.close()


def numpy_area_halved_normalized(pixels):
    # Each output pixel is the mean of its 2x2 block, rounded half to even,
    # then mapped to [-1, 1] in single precision.
    blocks = pixels.astype(np.float64).reshape(H // 2, 2, W // 2, 2, 3).mean(axis=(1, 3))
    resized = np.rint(blocks).astype(np.uint8)
    return (resized.astype(np.float32) / np.float32(255)) * np.float32(2) + np.float32(-1)


@pytest.mark.parametrize("resample, height, width, fit", [
    ("area", H // 2, W // 2, None),
    ("bilinear", 24, 32, None),
    ("bilinear_aa", 32, 40, "stretch"),
    ("bicubic_aa", 45, 50, "crop"),
    ("lanczos3_aa", 17, 23, "pad"),
])
def test_plan_on_a_served_environment_equals_the_engine(served, resample, height, width, fit):
    observation_space = served.observation_space()
    action_space = served.action_space()
    spec = model_spec(resample, height, width, fit)
    plan = adapters_resolve(ENV_TAGS, observation_space, action_space, spec)
    assert plan.referenced_obs_keys() == ["joints", "pixels"]

    observations = [served.reset(seeds=[7])[0]] + [served.step(np.zeros(7, np.float32))[0] for _ in range(2)]
    for obs in observations:
        assert isinstance(obs["pixels"], Tensor)
        payload = plan.transform_obs(obs)
        assert list(payload) == ["image", "state"]
        image = np.asarray(payload["image"])
        assert image.dtype == np.float32 and image.shape == (height, width, 3)
        raw = {k: np.asarray(v) for k, v in obs.items()}
        engine = T.adapters_engine_assemble(ENV_TAGS, observation_space, action_space, spec, raw)
        assert image.tobytes() == np.asarray(engine["image"]).tobytes()
        assert np.asarray(payload["state"]).tobytes() == np.asarray(engine["state"]).tobytes()
        np.testing.assert_array_equal(np.asarray(payload["state"]), raw["joints"])
        # Normalised pixels are whole steps of 2/255 from -1.
        steps = (image.astype(np.float64) + 1) * 255 / 2
        assert np.allclose(steps, np.rint(steps), atol=1e-3)
        if resample == "area":
            assert image.shape == (H // 2, W // 2, 3)
            assert image.tobytes() == numpy_area_halved_normalized(raw["pixels"]).tobytes()

    action = plan.transform_action([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7])
    _, reward, *_ = served.step(action)
    assert reward == 0.0
