"""The Tensor class: construction, properties, reshape/copy, buffer export and NumPy."""

import ctypes
import gc

import numpy as np
import pytest

import _korvex_testing
from korvex import _korvex
from korvex._korvex import Tensor

PyBUF_SIMPLE = 0
PyBUF_WRITABLE = 0x1
PyBUF_FORMAT = 0x4
PyBUF_ND = 0x8
PyBUF_STRIDES = 0x18


class PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


ctypes.pythonapi.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
ctypes.pythonapi.PyBuffer_Release.argtypes = [ctypes.POINTER(PyBuffer)]


def request_buffer(obj, flags):
    view = PyBuffer()
    ctypes.pythonapi.PyObject_GetBuffer(obj, ctypes.byref(view), flags)
    return view


def release(view):
    ctypes.pythonapi.PyBuffer_Release(ctypes.byref(view))


def test_constructor_properties_and_repr():
    t = Tensor(bytes(24), [2, 3], "float32")
    assert repr(t) == 'Tensor(dtype="float32", shape=[2, 3], bytes=24)'
    assert t.shape == [2, 3]
    assert t.strides == [12, 4]
    assert (t.size, t.ndim, t.nbytes) == (6, 2, 24)
    assert t.dtype == "float32"
    assert t.device == "cpu"
    assert t.is_contiguous()
    assert t.__dlpack_device__() == (1, 0)
    assert type(t).__module__ == "korvex._korvex"


def _raised(fn):
    with pytest.raises(TypeError) as info:
        fn()
    return str(info.value)


def test_what_a_tensor_refuses_reads_the_same_on_every_python():
    # Python names the type in these texts by its short name, on the
    # stable-ABI build (3.12 and later) as on 3.11.
    t = Tensor(bytes(12), [3], "float32")
    assert _raised(lambda: t[2]) == "'Tensor' object is not subscriptable"
    assert _raised(lambda: len(t)) == "object of type 'Tensor' has no len()"
    assert _raised(lambda: iter(t)) == "'Tensor' object is not iterable"
    assert _raised(lambda: [x for x in t]) == "'Tensor' object is not iterable"
    assert _raised(lambda: 2.0 in t) == "argument of type 'Tensor' is not iterable"
    assert _raised(lambda: t + 1) == "unsupported operand type(s) for +: 'Tensor' and 'int'"
    assert _raised(lambda: t < 1) == "'<' not supported between instances of 'Tensor' and 'int'"
    # Nothing else about the type changed: it is still no sequence, and
    # names its module and class as before.
    assert bool(t) is True
    assert not hasattr(t, "__getitem__") and not hasattr(t, "__len__") and not hasattr(t, "__iter__")
    assert (type(t).__module__, type(t).__name__, type(t).__qualname__) == ("korvex._korvex", "Tensor", "Tensor")
    assert repr(type(t)) == "<class 'korvex._korvex.Tensor'>"


def test_zero_dimensional_tensor():
    t = Tensor(bytes(2), [], "uint16")
    assert (t.size, t.shape, t.strides, t.ndim) == (1, [], [], 0)
    assert memoryview(t).shape == ()


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((bytes(20), [2, 3], "float32"), ValueError,
         'tensor byte length mismatch: expected 24 bytes for shape [2, 3] and dtype "float32", got 20'),
        ((b"", [2, 3], "Float32"), ValueError, 'unsupported tensor dtype "Float32"'),
        ((b"", [2, 3], "unspecified"), ValueError, 'unsupported tensor dtype "unspecified"'),
        (([1, 2, 300], [3], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        (("abc", [3], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
    ],
)
def test_constructor_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        Tensor(*args)
    assert str(info.value) == text


def test_constructor_argument_errors_name_the_parameter():
    with pytest.raises(OverflowError) as info:
        Tensor(bytes(4), [-1], "uint8")
    assert info.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError) as info:
        Tensor(bytes(4), "ab", "uint8")
    assert "Can't extract `str` to `Vec`" in str(info.value)
    assert info.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError) as info:
        Tensor(bytes(4), [4], 8)
    assert info.value.__notes__ == ["while processing 'dtype'"]


def test_buffer_sources():
    assert Tensor([1, 2, 3], [3], "uint8").tobytes() == b"\x01\x02\x03"
    assert Tensor(bytearray(b"\x04\x05"), [2], "uint8").tobytes() == b"\x04\x05"
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = Tensor(arr, [3, 2], "float32")  # read through tobytes(); the shape argument decides
    assert t.shape == [3, 2]
    assert t.tobytes() == arr.tobytes()
    # A one-dimensional int32 array of byte values is read one byte per element.
    with pytest.raises(ValueError, match="expected 12 bytes"):
        Tensor(np.array([1, 2, 3], dtype=np.int32), [3], "int32")
    # Constructing from another Tensor copies its bytes.
    copy = Tensor(t, [6], "float32")
    assert copy.tobytes() == t.tobytes()


def test_reshape_shares_storage_and_reports_errors():
    t = Tensor(np.arange(6, dtype=np.int32).tobytes(), [2, 3], "int32")
    flat = t.reshape([-1])
    assert flat.shape == [6]
    assert t.reshape([3, -1]).shape == [3, 2]
    assert np.shares_memory(np.asarray(flat), np.asarray(t))
    with pytest.raises(ValueError, match=r"^reshape shape may contain at most one -1$"):
        t.reshape([-1, -1])
    with pytest.raises(ValueError, match=r"^cannot reshape 6 elements into 4$"):
        t.reshape([4, -1])


def test_copy_is_backed_by_fresh_storage():
    t = Tensor(np.arange(4, dtype=np.uint8).tobytes(), [4], "uint8")
    c = t.copy()
    assert c.tobytes() == t.tobytes()
    assert not np.shares_memory(np.asarray(c), np.asarray(t))


def test_numpy_asarray_shares_memory_and_is_read_only():
    t = Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    a = np.asarray(t)
    b = np.asarray(t)
    assert a.shape == (2, 3) and a.dtype == np.float32
    assert np.shares_memory(a, b)
    assert not a.flags.writeable
    assert a[1, 2] == 5.0
    copied = t.__array__(copy=True)
    assert copied.flags.writeable and not np.shares_memory(copied, a)
    converted = t.__array__(dtype="float64")
    assert converted.dtype == np.float64 and converted.tolist() == a.tolist()
    with pytest.raises(TypeError) as info:
        t.__array__(copy=1)
    assert info.value.__notes__ == ["while processing 'copy'"]
    assert t.__array__(copy=np.bool_(False)).shape == (2, 3)


@pytest.mark.parametrize(
    "dtype, fmt, np_dtype",
    [("bool", "?", np.bool_), ("uint8", "B", np.uint8), ("uint16", "H", np.uint16), ("uint32", "I", np.uint32),
     ("uint64", "Q", np.uint64), ("int8", "b", np.int8), ("int16", "h", np.int16), ("int32", "i", np.int32),
     ("int64", "q", np.int64), ("float16", "e", np.float16), ("float32", "f", np.float32),
     ("float64", "d", np.float64)],
)
def test_memoryview_formats(dtype, fmt, np_dtype):
    values = np.array([1, 0, 1, 1], dtype=np_dtype)
    t = Tensor(values.tobytes(), [2, 2], dtype)
    view = memoryview(t)
    assert view.readonly
    assert view.format == fmt
    assert view.shape == (2, 2)
    if fmt != "e":  # memoryview.tolist() has no half-precision support
        assert view.tolist() == values.reshape(2, 2).tolist()
    assert np.asarray(t).dtype == np_dtype
    assert np.asarray(t).tolist() == values.reshape(2, 2).tolist()


def test_buffer_request_flags():
    t = Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    with pytest.raises(BufferError, match="^Tensor buffer is read-only$"):
        request_buffer(t, PyBUF_WRITABLE)
    simple = request_buffer(t, PyBUF_SIMPLE)
    try:
        assert simple.len == 24 and simple.ndim == 1 and simple.readonly == 1
        assert not simple.shape and not simple.strides and simple.format is None
    finally:
        release(simple)
    full = request_buffer(t, PyBUF_STRIDES | PyBUF_FORMAT)
    try:
        assert full.ndim == 2 and full.format == b"f"
        assert [full.shape[i] for i in range(2)] == [2, 3]
        assert [full.strides[i] for i in range(2)] == [12, 4]
    finally:
        release(full)


def test_strided_tensor_needs_a_strided_request():
    base = Tensor(np.arange(6, dtype=np.int16).tobytes(), [6], "int16")
    transposed = _korvex_testing.tensor_view(base, [3, 2], [1, 3])
    assert not transposed.is_contiguous()
    assert transposed.strides == [2, 6]
    with pytest.raises(BufferError, match="^tensor is not C-contiguous; the buffer request requires strides$"):
        request_buffer(transposed, PyBUF_SIMPLE)
    assert np.asarray(transposed).tolist() == [[0, 3], [1, 4], [2, 5]]
    assert transposed.tobytes() == np.array([0, 3, 1, 4, 2, 5], dtype=np.int16).tobytes()
    assert transposed.copy().is_contiguous()
    # reshape of a strided tensor copies once into C order
    assert transposed.reshape([6]).tobytes() == transposed.tobytes()


def test_views_keep_storage_alive_after_the_tensor_is_gone():
    t = Tensor(np.arange(4, dtype=np.uint32).tobytes(), [4], "uint32")
    view = memoryview(t)
    del t
    gc.collect()
    assert view.tolist() == [0, 1, 2, 3]
    view.release()
