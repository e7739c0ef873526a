"""Spec builder functions, the Space class (seeding, sampling, membership) and EnvContract."""

import math
import threading

import numpy as np
import pytest
from gymnasium import spaces

from korvex import _korvex as k
from korvex._korvex import Tensor

import _korvex_testing as T


@pytest.mark.parametrize(
    "low, high, shape, dtype, expected",
    [
        (-math.inf, math.inf, [3], None, {"bounds_kind": "unbounded"}),
        (0, 255, [84, 84, 3], "UINT8", {"bounds_kind": "typed_uniform", "low": [0], "high": [255]}),
        (0.5, 2.9, [2], "int32", {"bounds_kind": "typed_uniform", "low": [0], "high": [2]}),
        (-1.0, 1.0, [3], None, {"bounds_kind": "uniform", "low": -1.0, "high": 1.0}),
    ],
)
def test_box_space_spec_bound_forms(low, high, shape, dtype, expected):
    spec = k.box_space_spec(low, high, shape, dtype)
    assert spec.kind == "box"
    assert spec.shape == shape
    assert spec.dtype == (dtype.lower() if dtype else "float32")
    assert spec._details() == expected


def test_box_space_spec_refusals():
    with pytest.raises(ValueError, match="^Box: cannot encode integer Box bounds: value 256 is out of range for Uint8$"):
        k.box_space_spec(0, 256, [2], "uint8")
    with pytest.raises(ValueError, match='^unsupported dtype "complex64"$'):
        k.box_space_spec(0, 1, [2], "complex64")
    with pytest.raises(ValueError, match=r"^\$: \[Box\] "):
        k.box_space_spec(2.0, 1.0, [2])
    with pytest.raises(TypeError) as info:
        k.box_space_spec(0, 1, "ab")
    assert "Can't extract `str` to `Vec`" in str(info.value)
    assert info.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError) as info:
        k.box_space_spec("x", 1, [2])
    assert info.value.__notes__ == ["while processing 'low'"]


def test_other_builders_and_defaults():
    d = k.discrete_space_spec(5)
    assert (d.kind, d.shape, d.dtype, d._details()) == ("discrete", [], "int64", {"n": 5, "start": 0})
    assert k.text_space_spec(10)._to_dict() == k.text_space_spec(10, 1, "")._to_dict()
    assert k.text_space_spec(10)._details() == {"min_length": 1, "max_length": 10, "charset": ""}
    mb = k.multi_binary_space_spec([2, 3])
    assert (mb.dtype, mb._details()) == ("uint8", {"dims": [2, 3]})
    md = k.multi_discrete_space_spec([3, 4], dtype="int32")
    assert (md.shape, md.dtype, md._details()) == ([2], "int32", {"nvec": [3, 4]})
    with pytest.raises(TypeError) as info:
        k.discrete_space_spec(5, start=None)
    assert info.value.__notes__ == ["while processing 'start'"]
    with pytest.raises(ValueError, match=r"^\$: \[Text\] min_length must be > 0$"):
        k.text_space_spec(5, 0)


def test_dict_and_tuple_builders():
    spec = k.dict_space_spec({"b": k.discrete_space_spec(2), "a": k.discrete_space_spec(3).to_space()})
    assert list(spec._details()["spaces"]) == ["a", "b"]
    with pytest.raises(TypeError, match='^dict entry "a" is not a Korvex space or SpaceSpec$'):
        k.dict_space_spec({"a": 3})
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        k.dict_space_spec([("a", k.discrete_space_spec(2))])
    items = (s for s in [k.discrete_space_spec(2), k.text_space_spec(3).to_space()])
    tup = k.tuple_space_spec(items)
    assert [s.kind for s in tup._details()["spaces"]] == ["discrete", "text"]
    with pytest.raises(TypeError, match="^tuple item is not a Korvex space or SpaceSpec$"):
        k.tuple_space_spec([1])


def test_classes_have_no_python_constructor():
    for cls in (k.SpaceSpec, k.Space, k.EnvContract):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "korvex._korvex"


@pytest.mark.parametrize(
    "space",
    [
        spaces.Box(-1.0, 1.0, (3, 2), np.float32),
        spaces.Box(0, 255, (4, 4), np.uint8),
        spaces.Box(-np.inf, np.inf, (5,), np.float64),
        spaces.Discrete(7, start=3),
        spaces.MultiBinary([2, 3]),
        spaces.MultiDiscrete([3, 4, 5]),
        spaces.Text(8, min_length=2, charset="xyz"),
        spaces.Dict({"pos": spaces.Box(-1, 1, (2,), np.float32), "id": spaces.Discrete(4)}),
        spaces.Tuple((spaces.Discrete(2), spaces.MultiBinary(3))),
    ],
    ids=lambda s: type(s).__name__,
)
def test_seeded_sampling_is_reproducible_and_conforming(space):
    spec = k.space_spec_from_gym_space(space)
    a, b = spec.to_space(), spec.to_space()
    assert a.seed(7) == 7 and b.seed(7) == 7
    draws_a = [a.sample() for _ in range(5)]
    draws_b = [b.sample() for _ in range(5)]
    for x, y in zip(draws_a, draws_b):
        assert T.value_roundtrip(x, spec, neutral=True).__repr__() == T.value_roundtrip(y, spec, neutral=True).__repr__()
        assert a.contains(x)
        assert space.contains(to_gym_value(x))


def to_gym_value(value):
    if isinstance(value, Tensor):
        return np.asarray(value)
    if isinstance(value, dict):
        return {key: to_gym_value(v) for key, v in value.items()}
    if isinstance(value, tuple):
        return tuple(to_gym_value(v) for v in value)
    return value


def test_sampling_returns_tensors_and_replays_after_reseeding():
    space = k.box_space_spec(-1.0, 1.0, [3]).to_space()
    seed = space.seed()
    first = space.sample()
    assert isinstance(first, Tensor)
    space.seed(seed)
    assert space.sample().tobytes() == first.tobytes()
    other = k.box_space_spec(-1.0, 1.0, [3]).to_space()
    other.seed(seed + 1)
    assert other.sample().tobytes() != first.tobytes()


def test_seed_refuses_negative_values():
    space = k.discrete_space_spec(3).to_space()
    with pytest.raises(OverflowError) as info:
        space.seed(-1)
    assert info.value.__notes__ == ["while processing 'seed'"]


def test_contains_never_raises_for_bad_values():
    space = k.discrete_space_spec(3).to_space()
    assert space.contains(2)
    assert not space.contains(3)
    assert not space.contains("two")
    box = k.box_space_spec(0.0, 1.0, [2]).to_space()
    assert box.contains([0.0, 1.0])
    assert not box.contains([0.5, 2.0])  # a bound violation is not membership
    assert not box.contains({"a": 1})


def test_concurrent_sampling_and_seeding_does_not_deadlock():
    space = k.box_space_spec(-1.0, 1.0, [256]).to_space()
    errors = []

    def sampler():
        try:
            for _ in range(300):
                assert space.contains(space.sample())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def seeder():
        try:
            for i in range(300):
                space.seed(i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=sampler) for _ in range(4)] + [threading.Thread(target=seeder) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_sampling_errors_are_value_errors():
    empty = spaces.Discrete(3)
    empty.n = np.int64(0)  # read without validation, as a remote peer could send it
    space = k.space_spec_from_gym_space(empty).to_space()
    with pytest.raises(ValueError, match=r"^\$: cannot sample Discrete space with n=0$"):
        space.sample()


def test_env_contract_accessors():
    metadata = {"b": 1, "a": [True, None]}
    c = T.make_env_contract("Cart\"Pole\\v1", spaces.Box(-1, 1, (2,), np.float32), spaces.Discrete(2), metadata, "", 4)
    assert repr(c) == 'EnvContract(id="Cart\\"Pole\\\\v1", num_envs=4)'
    assert c.id == 'Cart"Pole\\v1'
    assert c.render_mode is None
    assert c.num_envs == 4
    assert list(c.metadata) == ["a", "b"]
    assert c.metadata == {"a": [True, None], "b": 1}
    assert c.observation_space.kind == "box" and c.action_space.kind == "discrete"
    assert repr(c.env) == repr(c) and repr(c.spec) == repr(c)
    d = c.to_dict()
    assert list(d) == ["id", "render_mode", "num_envs", "metadata", "observation_space", "action_space"]
    assert d["render_mode"] is None
    assert d["action_space"] == {"kind": "discrete", "shape": [], "dtype": "int64", "details": {"n": 2, "start": 0}}


def test_env_contract_missing_spaces():
    c = T.make_env_contract("x", None, spaces.Discrete(2), None, "rgb_array", 1)
    assert c.metadata is None and c.render_mode == "rgb_array"
    with pytest.raises(RuntimeError, match="^remote environment contract missing observation_space$"):
        c.observation_space
    with pytest.raises(RuntimeError, match="^remote environment contract missing observation_space$"):
        c.to_dict()
    c2 = T.make_env_contract("x", spaces.Discrete(2), None)
    with pytest.raises(RuntimeError, match="^remote environment contract missing action_space$"):
        c2.to_dict()
