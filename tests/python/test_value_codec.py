"""Single-value conversion between Python objects and space values, with NumPy and natively."""

import collections

import numpy as np
import pytest
from gymnasium import spaces

from korvex import _korvex
from korvex._korvex import Tensor

import _korvex_testing as T


def roundtrip(obj, space, **kw):
    return T.value_roundtrip(obj, space, **kw)


BOX = spaces.Box(-1.0, 1.0, (2, 3), np.float32)


def test_box_round_trip_with_numpy_and_neutral_outputs():
    arr = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    out = roundtrip(arr, BOX)
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.shape == (2, 3)
    assert np.array_equal(out, arr)
    assert not out.flags.writeable
    native = roundtrip(arr.tolist(), BOX, native_values=True)
    assert isinstance(native, Tensor) and native.shape == [2, 3]
    assert np.array_equal(np.asarray(native), arr)
    neutral = roundtrip(arr, BOX, neutral=True)
    assert isinstance(neutral, Tensor) and np.array_equal(np.asarray(neutral), arr)


def test_a_native_tensor_of_the_leafs_dtype_and_shape_comes_back_without_a_copy():
    given = np.arange(6, dtype=np.float32).reshape(2, 3)
    first, second = T.value_back_twice(given, BOX)
    for out in (first, second):
        assert isinstance(out, Tensor) and out.shape == [2, 3] and out.dtype == "float32"
        assert np.array_equal(np.asarray(out), given)
    # Both are the one decoded value, not two copies of it.
    assert T.shares_storage(first, second)
    # Another shape (a batch of the leaf) is still built anew.
    batch = Tensor(np.zeros((4, 2, 3), np.float32).tobytes(), [4, 2, 3], "float32")
    lanes = T.batched_roundtrip(batch, BOX, 4, native_values=True)
    assert np.asarray(lanes).shape == (4, 2, 3)


def test_float64_array_is_cast_but_a_float64_tensor_is_refused():
    arr = np.zeros((2, 3), dtype=np.float64)
    assert roundtrip(arr, BOX).dtype == np.float32
    with pytest.raises(ValueError, match="^tensor dtype float64 does not match space dtype float32$"):
        roundtrip(Tensor(arr.tobytes(), [2, 3], "float64"), BOX)


def test_tensor_fast_path_checks_element_counts():
    with pytest.raises(ValueError, match="^tensor element count 4 is not a multiple of the space element count 6$"):
        roundtrip(Tensor(bytes(16), [4], "float32"), BOX)
    with pytest.raises(ValueError, match=r"^invalid box value: data is 48 bytes but shape and dtype require exactly 24$"):
        roundtrip(Tensor(bytes(48), [12], "float32"), BOX)


@pytest.mark.parametrize(
    "value, space, native, exc, text",
    [
        ([1.5], spaces.Box(0, 9, (1,), np.int64), False, ValueError,
         "float value supplied for integer dtype int64 is not integral"),
        ([300], spaces.Box(0, 255, (1,), np.uint8), False, ValueError,
         "value supplied for integer dtype uint8 is not representable in its range"),
        ([1.0], spaces.Box(0, 9, (1,), np.int64), True, TypeError, None),
        ([300], spaces.Box(0, 255, (1,), np.uint8), True, OverflowError, None),
        ({"a": 1}, spaces.Box(0, 9, (1,), np.int64), True, TypeError, "array-like values cannot be dicts"),
    ],
)
def test_integer_leaf_checks(value, space, native, exc, text):
    with pytest.raises(exc) as info:
        roundtrip(value, space, native_values=native)
    if text:
        assert str(info.value) == text


def test_integer_leaves_that_pass():
    assert roundtrip([1.0, 2.0], spaces.Box(0, 9, (2,), np.int64)).tolist() == [1, 2]
    assert roundtrip(np.array([True, False]), spaces.Box(0, 1, (2,), np.uint8)).tolist() == [1, 0]


def test_hard_mismatch_and_soft_violation():
    with pytest.raises(ValueError, match=r"^\$: MultiBinary size mismatch: expected 3, got 2$"):
        roundtrip([1, 0], spaces.MultiBinary(3))
    # A bound violation is soft: the value is accepted.
    out = roundtrip(np.full((2, 3), 5.0, np.float32), BOX)
    assert out[0, 0] == 5.0
    with pytest.raises(ValueError, match=r"^\$: Box value at element 0 is NaN$"):
        roundtrip(np.full((2, 3), np.nan, np.float32), BOX)


def test_multi_binary_and_multi_discrete():
    out = roundtrip([0, 5, 1], spaces.MultiBinary(3), neutral=True)
    assert out.tobytes() == b"\x00\x01\x01" and out.dtype == "uint8"
    md = spaces.MultiDiscrete([[3, 4], [5, 6]])
    out = roundtrip(np.array([[0, 1], [2, 3]]), md)
    assert out.shape == (2, 2) and out.tolist() == [[0, 1], [2, 3]]
    with pytest.raises(ValueError, match=r"^\$: value\[1\] = 4 not in range \[0, 4\)$"):
        roundtrip([[0, 4], [2, 3]], md)


def test_discrete_values():
    d = spaces.Discrete(2**62)
    assert roundtrip(True, d) == 1
    assert roundtrip(3.0, d) == 3
    assert roundtrip(np.int64(4), d) == 4
    with pytest.raises(ValueError, match="^Discrete value must be an integer, got 2.5$"):
        roundtrip(2.5, d)
    with pytest.raises(ValueError, match="^Discrete value must be an integer, got inf$"):
        roundtrip(float("inf"), d)
    with pytest.raises(TypeError):
        roundtrip([3], d)
    assert roundtrip(2**70, d, checked=False) == 9223372036854775807
    # The range error names the integer given, not its saturated stand-in.
    with pytest.raises(ValueError, match=r"^\$: value 1180591620717411303424 not in range \[0, 4611686018427387904\)$"):
        roundtrip(2**70, d)


def test_text_values():
    text = spaces.Text(5, charset="abc")
    assert roundtrip("abc", text) == "abc"
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        roundtrip(3, text)
    assert roundtrip("zzz", text) == "zzz"  # a character outside the charset is a soft violation


def test_dict_and_tuple_values():
    space = spaces.Dict({"b": spaces.Discrete(3), "a": spaces.Box(0, 1, (1,), np.float32)})
    out = roundtrip({"b": 2, "a": [0.5], "extra": "ignored"}, space)
    assert list(out) == ["a", "b"] and out["b"] == 2
    with pytest.raises(KeyError, match="missing dict key 'b'"):
        roundtrip({"a": [0.5]}, space)
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        roundtrip([1], space)

    Pair = collections.namedtuple("Pair", "a b")
    assert roundtrip(Pair(a=[0.5], b=1), space)["b"] == 1
    tup = spaces.Tuple((spaces.Discrete(3), spaces.Text(4)))
    assert roundtrip(Pair(2, "x"), tup) == (2, "x")
    assert roundtrip([1, "y"], tup) == (1, "y")
    with pytest.raises(ValueError, match="^Tuple space expected 2 items, got 3$"):
        roundtrip((1, "a", 2), tup)
    with pytest.raises(TypeError, match="^Tuple space values must be a tuple or list$"):
        roundtrip("ab", tup)
    assert roundtrip({}, spaces.Dict({})) == {}


def test_scalar_box_decodes_to_a_python_scalar_or_a_zero_dimensional_tensor():
    scalar = spaces.Box(-1.0, 1.0, (), np.float64)
    assert roundtrip(0.25, scalar) == 0.25
    assert roundtrip(0.25, scalar, native_values=True) == 0.25
    zero_d = roundtrip(0.25, scalar, neutral=True)
    assert isinstance(zero_d, Tensor) and zero_d.shape == []


def test_native_flattening_rules():
    box = spaces.Box(0, 9, (3,), np.int64)
    assert roundtrip((1, [2], np.array([3])), box, native_values=True, neutral=True).tobytes() == \
        np.array([1, 2, 3], np.int64).tobytes()
    with pytest.raises(TypeError):
        roundtrip([range(0)], spaces.Box(0, 9, (1,), np.int64), native_values=True)
    with pytest.raises(ValueError, match="invalid box value"):
        roundtrip([[]], spaces.Box(0, 9, (1,), np.int64), native_values=True)


def test_objects_with_a_cpu_method_convert_through_it():
    class Accelerated:
        def __array__(self, *a, **kw):
            raise RuntimeError("not on the host")

        def cpu(self):
            return np.array([0.5, 0.25], dtype=np.float32)

    out = roundtrip(Accelerated(), spaces.Box(0, 1, (2,), np.float32))
    assert out.tolist() == [0.5, 0.25]


def test_self_referencing_value_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        roundtrip(loop, spaces.Box(0, 1, (1,), np.float32), native_values=True)


def test_value_conversion_leaves_are_payload_sized():
    space = spaces.Dict({"a": spaces.Discrete(3), "b": spaces.Box(-1, 1, (2, 3), np.float32)})
    assert T.space_value_size({"a": 1, "b": np.zeros((2, 3), np.float32)}, space) == 32
    assert T.space_value_size((), spaces.Tuple(())) == 0
    assert T.space_value_size("caf\u00e9!", spaces.Text(8)) == 6
