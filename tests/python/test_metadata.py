"""Metadata conversion: Python objects to metadata values and back."""

import collections
import enum
import sys

import numpy as np
import pytest

from korvex import _korvex

import _korvex_testing as T

UNSUPPORTED = (
    "value of type '{}' is not supported in Korvex metadata; pass the dict through "
    "korvex.sanitize_metadata(...) to stringify unsupported values"
)


def test_plain_values_and_bool_before_int():
    converted = T.meta_map_roundtrip(
        {"t": True, "i": 1, "f": 1.5, "n": None, "b": b"\x00", "l": [1, "s"], "tu": (2, 3), "s": "text"}
    )
    assert converted == {"b": b"\x00", "f": 1.5, "i": 1, "l": [1, "s"], "n": None, "s": "text", "t": True, "tu": [2, 3]}
    assert type(converted["t"]) is bool and type(converted["i"]) is int
    assert type(converted["tu"]) is list


def test_keys_come_back_sorted():
    assert list(T.meta_map_roundtrip({"b": 1, "a": 2, "c": 3})) == ["a", "b", "c"]
    nested = T.meta_value_roundtrip({"z": {"y": 1, "x": 2}})
    assert list(nested["z"]) == ["x", "y"]


def test_big_ints_become_floats_and_huge_ones_are_refused():
    assert T.meta_value_roundtrip(2**70) == float(2**70)
    assert T.meta_value_roundtrip(-(2**63)) == -(2**63)
    with pytest.raises(TypeError) as info:
        T.meta_value_roundtrip(10**400)
    assert str(info.value) == UNSUPPORTED.format("int")


def test_numpy_values_are_unwrapped():
    assert T.meta_value_roundtrip(np.float32(1.5)) == 1.5
    assert T.meta_value_roundtrip(np.array([1, 2], dtype=np.int64)) == [1, 2]
    value = T.meta_value_roundtrip(np.bool_(True))
    assert value is True


def test_named_tuples_and_enums():
    Point = collections.namedtuple("Point", "x y")
    assert T.meta_value_roundtrip(Point(x=1, y=2)) == {"x": 1, "y": 2}

    class Colour(enum.Enum):
        RED = 3
        ODD = object()

    assert T.meta_value_roundtrip(Colour.RED) == 3
    assert T.meta_value_roundtrip(Colour.ODD) == "ODD"


@pytest.mark.parametrize("value, name", [({1, 2}, "set"), (bytearray(b"x"), "bytearray"), (object(), "object")])
def test_unsupported_values(value, name):
    with pytest.raises(TypeError) as info:
        T.meta_value_roundtrip(value)
    assert str(info.value) == UNSUPPORTED.format(name)


def test_map_refusals_are_all_or_nothing():
    with pytest.raises(TypeError):
        T.meta_map_roundtrip({1: "int key"})
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        T.meta_map_roundtrip([("a", 1)])
    with pytest.raises(TypeError):
        T.meta_map_roundtrip({"ok": 1, "bad": {3}})


def test_self_referencing_values_raise_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        T.meta_value_roundtrip(loop)
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        T.meta_map_roundtrip(d)


def test_deep_nesting_is_refused_even_with_a_raised_recursion_limit():
    deep = 0
    for _ in range(100_000):
        deep = [deep]
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            T.meta_value_roundtrip(deep)
    finally:
        sys.setrecursionlimit(old)


def test_enum_value_chain_that_loops_is_refused_cleanly():
    class Loop:
        @property
        def value(self):
            return Loop()

    with pytest.raises(RecursionError):
        T.meta_value_roundtrip(Loop())
