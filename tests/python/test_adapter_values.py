"""The adapter value codec: Python objects to the adapter value tree and back,
row by row, with tensors crossing without a copy."""

import collections
import gc

import numpy as np
import pytest

from korvex._korvex import Tensor

import _korvex_testing as T

UNSUPPORTED = "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict"


class Text(str):
    pass


class Raw(bytes):
    pass


class Count(int):
    pass


class Ratio(float):
    pass


class Items(list):
    pass


class Pair(tuple):
    pass


class Table(dict):
    pass


@pytest.mark.parametrize(
    "given, expected",
    [
        ("go", "go"),
        (Text("go"), "go"),
        (b"\x00\xff", b"\x00\xff"),
        (Raw(b"ab"), b"ab"),
        (True, 1.0),
        (False, 0.0),
        (3, 3.0),
        (Count(4), 4.0),
        (-2**53, float(-2**53)),
        (2.5, 2.5),
        (Ratio(0.25), 0.25),
        ([1, True, "a"], [1.0, 1.0, "a"]),
        (Items([1]), [1.0]),
        ((1, (2, 3)), [1.0, [2.0, 3.0]]),
        (Pair((1,)), [1.0]),
        ({"b": 1, "a": (False,)}, {"a": [0.0], "b": 1.0}),
        (Table(z={"y": b"", "x": []}), {"z": {"x": [], "y": b""}}),
        (collections.OrderedDict([("b", 0), ("a", 1)]), {"a": 1.0, "b": 0.0}),
    ],
)
def test_rows_of_the_value_table(given, expected):
    out = T.adapters_value_roundtrip(given)
    assert out == expected
    # Exact types: numbers come back as float, sequences as list, maps as dict.
    def shape(v):
        if isinstance(v, dict):
            return ("dict", [(k, shape(x)) for k, x in v.items()])
        if isinstance(v, list):
            return ("list", [shape(x) for x in v])
        return type(v).__name__

    assert shape(out) == shape(expected)
    if isinstance(out, dict):
        assert list(out) == sorted(out)


def test_bool_is_taken_before_int():
    out = T.adapters_value_roundtrip([True, 1, False, 0])
    assert out == [1.0, 1.0, 0.0, 0.0] and all(type(v) is float for v in out)


@pytest.mark.parametrize(
    "given, exc, text",
    [
        (None, TypeError, UNSUPPORTED),
        (np.zeros(2), TypeError, UNSUPPORTED),
        (bytearray(b"a"), TypeError, UNSUPPORTED),
        ({1, 2}, TypeError, UNSUPPORTED),
        ([1, [2, None]], TypeError, UNSUPPORTED),
        ({"a": {"b": object()}}, TypeError, UNSUPPORTED),
        ({1: "a"}, TypeError, "'int' object is not an instance of 'str'"),
        (10**400, OverflowError, None),
    ],
)
def test_refusals_are_raised_as_they_came(given, exc, text):
    with pytest.raises(exc) as info:
        T.adapters_value_roundtrip(given)
    if text is not None:
        assert str(info.value) == text


def test_self_referencing_list_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        T.adapters_value_roundtrip(loop)


def test_tensors_cross_without_copying_and_keep_their_storage_alive():
    source = np.arange(12, dtype=np.float32).reshape(3, 4)
    tensor = Tensor(source.tobytes(), [3, 4], "float32")
    out = T.adapters_value_roundtrip({"t": tensor, "l": [tensor]})
    assert isinstance(out["t"], Tensor) and out["t"] is not tensor
    assert out["t"].shape == [3, 4] and out["t"].dtype == "float32"
    assert np.shares_memory(np.asarray(out["t"]), np.asarray(tensor))
    assert np.shares_memory(np.asarray(out["l"][0]), np.asarray(tensor))
    view = np.asarray(out["t"])
    del tensor, out
    gc.collect()
    # The storage outlives every Python object that was built over it.
    np.testing.assert_array_equal(view, source)
