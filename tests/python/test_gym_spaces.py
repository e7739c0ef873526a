"""Conversion between real Gymnasium spaces and space specs, both directions."""

import string

import numpy as np
import pytest
from gymnasium import spaces

from korvex import _korvex
from korvex._korvex import space_spec_from_gym_space as from_gym


def details(space):
    return from_gym(space)._to_dict()["details"]


@pytest.mark.parametrize(
    "space, expected",
    [
        (spaces.Box(0, 255, (84, 84, 3), np.uint8), {"bounds_kind": "typed_uniform", "low": [0], "high": [255]}),
        (spaces.Box(-1.0, 1.0, (3,), np.float32), {"bounds_kind": "uniform", "low": -1.0, "high": 1.0}),
        (spaces.Box(np.array([0.0, 1.0, 2.0], np.float32), 5.0),
         {"bounds_kind": "elementwise", "low": [0.0, 1.0, 2.0], "high": [5.0, 5.0, 5.0]}),
        (spaces.Box(-np.inf, np.inf, (2,), np.float32), {"bounds_kind": "unbounded"}),
        (spaces.Box(-np.inf, np.inf, (0,), np.float32), {"bounds_kind": "unbounded"}),
        (spaces.Box(np.array([0, 1], np.int32), np.array([5, 5], np.int32), dtype=np.int32),
         {"bounds_kind": "typed_elementwise", "low": [0, 1], "high": [5, 5]}),
    ],
)
def test_box_bound_forms(space, expected):
    assert details(space) == expected


def test_box_negative_zero_makes_elementwise_bounds():
    box = spaces.Box(np.array([0.0, -0.0], np.float32), np.array([1.0, 1.0], np.float32))
    assert details(box)["bounds_kind"] == "elementwise"


def test_integer_box_is_never_unbounded():
    info = np.iinfo(np.int64)
    box = spaces.Box(info.min, info.max, (2,), np.int64)
    assert details(box)["bounds_kind"] == "typed_uniform"


@pytest.mark.parametrize("dtype", ["int32", "uint8", "int64", "bool"])
def test_unbounded_integer_box_is_refused_not_given_wrong_bounds(dtype):
    spec = _korvex.box_space_spec(float("-inf"), float("inf"), [2], dtype)
    with pytest.raises(OverflowError, match=f"unbounded Box of dtype {dtype} has no integer bounds"):
        spec.to_gym_space()


def test_uint64_typed_bound_reads_unsigned():
    box = spaces.Box(0, np.iinfo(np.uint64).max, (1,), np.uint64)
    assert details(box)["high"] == [18446744073709551615]


@pytest.mark.parametrize(
    "space",
    [
        spaces.Box(0, 255, (4, 4, 3), np.uint8),
        spaces.Box(-1.0, 1.0, (3,), np.float32),
        spaces.Box(np.array([0.0, 1.0, 2.0]), np.array([3.0, 4.0, 5.0]), dtype=np.float64),
        spaces.Box(-np.inf, np.inf, (2, 2), np.float32),
        spaces.Box(np.array([-1, 0], np.int16), np.array([1, 9], np.int16), dtype=np.int16),
        spaces.Discrete(5),
        spaces.Discrete(5, start=-2),
        spaces.MultiBinary(4),
        spaces.MultiBinary([2, 3]),
        spaces.MultiDiscrete([3, 4, 5]),
        spaces.MultiDiscrete([[2, 3], [4, 5]]),
        spaces.Text(10, min_length=2, charset="abc"),
        spaces.Dict({"b": spaces.Discrete(3), "a": spaces.Box(0.0, 1.0, (2,), np.float32)}),
        spaces.Tuple((spaces.Discrete(2), spaces.Tuple((spaces.MultiBinary(2),)))),
    ],
    ids=lambda s: type(s).__name__,
)
def test_round_trip_through_gymnasium(space):
    spec = from_gym(space)
    back = spec.to_gym_space()
    assert type(back) is type(space)
    assert from_gym(back)._to_dict() == spec._to_dict()
    if isinstance(space, spaces.Box):
        assert np.array_equal(back.low, space.low) and np.array_equal(back.high, space.high)
        assert back.dtype == space.dtype and back.shape == space.shape


def test_discrete_start_only_written_when_nonzero():
    assert from_gym(spaces.Discrete(5)).to_gym_space().start == 0
    assert from_gym(spaces.Discrete(5, start=5)).to_gym_space().start == 5
    assert details(spaces.Discrete(5, start=5)) == {"n": 5, "start": 5}


def test_multi_shapes():
    assert from_gym(spaces.MultiBinary(4)).shape == [4]
    assert from_gym(spaces.MultiBinary(np.array([2, 3]))).shape == [2, 3]
    assert details(spaces.MultiBinary(5)) == {"size": 5}
    assert details(spaces.MultiBinary([2, 3])) == {"dims": [2, 3]}
    md = from_gym(spaces.MultiDiscrete([[2, 3], [4, 5]]))
    assert md.shape == [2, 2] and md.dtype == "int64"
    assert md._details() == {"nvec": [[2, 3], [4, 5]]}
    assert md.to_gym_space().nvec.shape == (2, 2)
    assert details(spaces.MultiDiscrete([3, 4, 5, 6])) == {"nvec": [3, 4, 5, 6]}


def test_text_charsets():
    alnum = from_gym(spaces.Text(10))
    # Gymnasium's default set survives the trip, in one fixed order.
    assert alnum._details() == {"min_length": 1, "max_length": 10, "charset": string.ascii_lowercase
                                + string.ascii_uppercase + string.digits}
    assert alnum.to_gym_space().character_set == spaces.Text(10).character_set
    assert from_gym(spaces.Text(10, charset=sorted(string.digits + string.ascii_letters)))._details() == alnum._details()
    # An empty charset (none given) is written back as the printable set.
    assert _korvex.text_space_spec(10).to_gym_space().character_set == frozenset(string.printable)

    class SetOnlyText(spaces.Text):
        characters = None
        character_list = None

    assert from_gym(SetOnlyText(5, charset="ba"))._details()["charset"] == "ab"
    listed = spaces.Text(5, charset="ba")
    assert from_gym(listed)._details()["charset"] == listed.characters


def test_dict_keys_are_sorted_and_spec_objects_nest():
    spec = from_gym(spaces.Dict({"b": spaces.Discrete(3), "a": spaces.Discrete(2)}))
    d = spec._details()
    assert list(d["spaces"]) == ["a", "b"]
    assert isinstance(d["spaces"]["a"], _korvex.SpaceSpec)
    nested = spec._to_dict()["details"]["spaces"]["b"]
    assert nested == {"kind": "discrete", "shape": [], "dtype": "int64", "details": {"n": 3, "start": 0}}


def test_refusals():
    with pytest.raises(TypeError, match="^Unsupported space type: int$"):
        from_gym(3)
    bad_dict = spaces.Dict({"a": spaces.Discrete(2)})
    bad_dict.spaces["b"] = object()
    with pytest.raises(TypeError, match="^Unsupported space type: object$"):
        from_gym(bad_dict)
    bad_md = spaces.MultiDiscrete([2, 3])
    bad_md.nvec = "23"
    with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`$"):
        from_gym(bad_md)
    ragged = spaces.MultiDiscrete([2, 3])
    ragged.nvec = [[2, 3], [4]]
    with pytest.raises(ValueError, match="^MultiDiscrete: matrix rows must be rectangular: row 1 has 1 columns, expected 2$"):
        from_gym(ragged)


def test_self_referencing_dict_space_raises_recursion_error():
    d = spaces.Dict({"a": spaces.Discrete(2)})
    d.spaces["self"] = d
    with pytest.raises(RecursionError):
        from_gym(d)


def test_spec_and_space_objects_are_accepted_as_they_are():
    spec = from_gym(spaces.Discrete(4))
    assert from_gym(spec)._to_dict() == spec._to_dict()
    assert from_gym(spec.to_space())._to_dict() == spec._to_dict()
