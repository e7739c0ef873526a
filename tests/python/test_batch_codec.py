"""Batched values of vector environments: splitting into lanes and joining lanes."""

import collections

import numpy as np
import pytest
from gymnasium import spaces

from korvex import _korvex
from korvex._korvex import Tensor

import _korvex_testing as T

BOX3 = spaces.Box(-1.0, 1.0, (3,), np.float32)


def test_zero_lanes_ignore_the_object():
    assert T.batched_split(object(), BOX3, 0) == []


def test_stacked_array_splits_into_lanes_and_counts_are_checked():
    lanes = T.batched_split(np.zeros((4, 3), np.float32), BOX3, 4)
    assert len(lanes) == 4 and all(lane.shape == [3] for lane in lanes)
    with pytest.raises(ValueError, match="^expected 4 batched values, got 5$"):
        T.batched_split(np.zeros((5, 3), np.float32), BOX3, 4)


def test_batched_tensor_is_unstacked():
    t = Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    lanes = T.batched_split(t, BOX3, 2)
    assert [np.asarray(lane).tolist() for lane in lanes] == [[0, 1, 2], [3, 4, 5]]
    with pytest.raises(ValueError, match="^cannot split a batched tensor action into per-lane values: "
                                         "cannot unstack a 0-dimensional tensor$"):
        T.batched_split(Tensor(bytes(4), [], "float32"), spaces.Box(-1, 1, (), np.float32), 1)


def test_leaf_batches_must_be_iterable():
    with pytest.raises(TypeError):
        T.batched_split(3, spaces.Discrete(5), 1)
    assert T.batched_split([3], spaces.Discrete(5), 1) == [3]
    with pytest.raises(ValueError, match="^expected 2 batched values, got 3$"):
        T.batched_split("abc", spaces.Text(3), 2)
    assert T.batched_split("ab", spaces.Text(3), 2) == ["a", "b"]


DICT = spaces.Dict({"a": spaces.Discrete(3), "b": spaces.Box(0.0, 1.0, (1,), np.float32)})


def test_dict_batches():
    lanes = T.batched_split({"a": [1, 2], "b": [[0.0], [1.0]]}, DICT, 2)
    assert [lane["a"] for lane in lanes] == [1, 2]
    with pytest.raises(KeyError, match="missing dict key 'b'"):
        T.batched_split({"a": [1, 2]}, DICT, 2)
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        T.batched_split([1, 2], DICT, 2)
    Batch = collections.namedtuple("Batch", "a b")
    assert len(T.batched_split(Batch(a=[0, 1], b=[[0.5], [0.5]]), DICT, 2)) == 2


def test_tuple_batches():
    tup = spaces.Tuple((spaces.Discrete(3), BOX3))
    lanes = T.batched_split([[0, 1], np.zeros((2, 3), np.float32)], tup, 2)
    assert [lane[0] for lane in lanes] == [0, 1]
    with pytest.raises(TypeError, match="^Tuple space batched values must be a tuple or list$"):
        T.batched_split({"x": 1}, tup, 2)
    with pytest.raises(ValueError, match="^Tuple space expected 2 items, got 1$"):
        T.batched_split(([0, 1],), tup, 2)


def test_each_lane_is_conformance_checked():
    with pytest.raises(ValueError, match=r"^\$: value 7 not in range \[0, 3\)$"):
        T.batched_split([0, 7], spaces.Discrete(3), 2)


def test_neutral_join_makes_one_tensor_per_leaf():
    out = T.batched_roundtrip(np.arange(8, dtype=np.float32).reshape(4, 2), spaces.Box(0, 9, (2,), np.float32), 4,
                              native_values=True, neutral=True)
    assert isinstance(out, Tensor) and out.shape == [4, 2] and out.dtype == "float32"
    assert np.asarray(out).tolist() == np.arange(8).reshape(4, 2).tolist()
    assert T.batched_roundtrip([1, 2, 0], spaces.Discrete(3), 3, native_values=True, neutral=True) == [1, 2, 0]
    mb = T.batched_roundtrip([[1, 0], [0, 1]], spaces.MultiBinary(2), 2, native_values=True, neutral=True)
    assert mb.shape == [2, 2] and mb.tobytes() == b"\x01\x00\x00\x01"
    md = T.batched_roundtrip([[1, 2], [0, 3]], spaces.MultiDiscrete([3, 4]), 2, native_values=True, neutral=True)
    assert md.shape == [2, 2] and md.dtype == "int64" and np.asarray(md).tolist() == [[1, 2], [0, 3]]
    texts = T.batched_roundtrip(["a", "bb"], spaces.Text(3), 2, native_values=True, neutral=True)
    assert texts == ["a", "bb"]


def test_backend_join_with_numpy_stacks_lanes():
    out = T.batched_roundtrip({"a": [1, 2], "b": [[0.0], [1.0]]}, DICT, 2)
    assert list(out) == ["a", "b"]
    assert isinstance(out["a"], np.ndarray) and out["a"].tolist() == [1, 2]
    assert out["b"].shape == (2, 1) and out["b"].dtype == np.float32
    scalar = T.batched_roundtrip(np.zeros(3, np.float32), spaces.Box(-1, 1, (), np.float32), 3)
    assert scalar.dtype == np.float64 and scalar.shape == (3,)
    tup = T.batched_roundtrip(([0, 1], ["x", "y"]), spaces.Tuple((spaces.Discrete(2), spaces.Text(2))), 2)
    assert isinstance(tup, tuple) and tup[0].tolist() == [0, 1] and tup[1] == ["x", "y"]


def test_backend_join_without_numpy_gives_lists():
    out = T.batched_roundtrip(np.zeros((2, 3), np.float32), BOX3, 2, native_values=True)
    assert isinstance(out, list) and all(isinstance(lane, Tensor) for lane in out)
