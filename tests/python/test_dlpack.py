"""DLPack exchange of Tensor objects with NumPy and raw capsules, both capsule forms."""

import ctypes

import numpy as np
import pytest

from korvex._korvex import Tensor

# Capsule inspection through the C API.
PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_GetName.argtypes = [ctypes.py_object]
PyCapsule_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
PyCapsule_GetPointer.restype = ctypes.c_void_p
PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("version", DLPackVersion),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


def capsule_name(capsule):
    return PyCapsule_GetName(capsule).decode()


def versioned(capsule):
    ptr = PyCapsule_GetPointer(capsule, b"dltensor_versioned")
    return DLManagedTensorVersioned.from_address(ptr)


def legacy(capsule):
    ptr = PyCapsule_GetPointer(capsule, b"dltensor")
    return DLManagedTensor.from_address(ptr)


class Producer:
    """A foreign producer whose capsule points at memory it owns (no deleter)."""

    def __init__(self, array, device_type=1, dtype=None, ndim=None, shape=None, null_data=False):
        self.array = array
        self.shape = (ctypes.c_int64 * max(array.ndim, 1))(*array.shape) if shape is None else shape
        self.managed = DLManagedTensor()
        t = self.managed.dl_tensor
        t.data = None if null_data else array.ctypes.data
        t.device = DLDevice(device_type, 0)
        t.ndim = array.ndim if ndim is None else ndim
        t.dtype = dtype or DLDataType(2, 32, 1)
        t.shape = ctypes.cast(self.shape, ctypes.POINTER(ctypes.c_int64))
        t.strides = None
        t.byte_offset = 0

    def capsule(self):
        return PyCapsule_New(ctypes.addressof(self.managed), b"dltensor", None)


def test_capsule_forms_and_flags():
    t = Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    assert capsule_name(t.__dlpack__()) == "dltensor"
    assert capsule_name(t.__dlpack__(max_version=(0, 8))) == "dltensor"
    for version in [(1, 0), (2, 3)]:
        capsule = t.__dlpack__(max_version=version)
        assert capsule_name(capsule) == "dltensor_versioned"
        managed = versioned(capsule)
        assert (managed.version.major, managed.version.minor) == (1, 0)
        assert managed.flags == 1
        dl = managed.dl_tensor
        assert dl.ndim == 2 and dl.byte_offset == 0
        assert [dl.shape[i] for i in range(2)] == [2, 3]
        assert [dl.strides[i] for i in range(2)] == [3, 1]
        assert (dl.dtype.code, dl.dtype.bits, dl.dtype.lanes) == (2, 32, 1)
        assert dl.data == np.asarray(t).ctypes.data


def test_copy_export_is_writable_and_detached():
    t = Tensor(np.arange(4, dtype=np.int32).tobytes(), [4], "int32")
    capsule = t.__dlpack__(copy=True, max_version=(1, 0))
    managed = versioned(capsule)
    assert managed.flags == 0
    data = managed.dl_tensor.data
    assert data != np.asarray(t).ctypes.data
    (ctypes.c_int32 * 4).from_address(data)[0] = 99
    assert np.asarray(t).tolist() == [0, 1, 2, 3]


def test_export_argument_refusals():
    t = Tensor(bytes(4), [4], "uint8")
    with pytest.raises(BufferError, match="^stream must be None for CPU tensors$"):
        t.__dlpack__(stream=1)
    with pytest.raises(BufferError) as info:
        t.__dlpack__(dl_device=(2, 0))
    assert str(info.value) == "cannot export to device (2, 0); only CPU (1, 0) is supported"
    with pytest.raises(BufferError):
        t.__dlpack__(dl_device=(1, 1))
    assert capsule_name(t.__dlpack__(dl_device=(1, 0))) == "dltensor"
    with pytest.raises(TypeError) as info:
        t.__dlpack__(max_version="1.0")
    assert info.value.__notes__ == ["while processing 'max_version'"]


def test_zero_dimensional_export():
    t = Tensor(bytes(8), [], "float64")
    dl = legacy(t.__dlpack__()).dl_tensor
    assert dl.ndim == 0


def test_import_consumes_the_capsule():
    t = Tensor(np.arange(6, dtype=np.uint16).tobytes(), [2, 3], "uint16")
    capsule = t.__dlpack__()
    copy = Tensor.from_dlpack(capsule)
    assert capsule_name(capsule) == "used_dltensor"
    assert copy.shape == [2, 3] and copy.tobytes() == t.tobytes()
    assert not np.shares_memory(np.asarray(copy), np.asarray(t))
    with pytest.raises(TypeError, match="^expected a DLPack capsule or an object implementing __dlpack__$"):
        Tensor.from_dlpack(capsule)
    versioned_capsule = t.__dlpack__(max_version=(1, 0))
    assert Tensor.from_dlpack(versioned_capsule).tobytes() == t.tobytes()
    assert capsule_name(versioned_capsule) == "used_dltensor_versioned"


def test_import_from_objects():
    t = Tensor(np.arange(3, dtype=np.int8).tobytes(), [3], "int8")
    again = Tensor.from_dlpack(t)
    assert again.tobytes() == t.tobytes() and again.dtype == "int8"

    class NotACapsule:
        def __dlpack__(self):
            return 42

    with pytest.raises(TypeError, match="^__dlpack__ did not return a DLPack capsule$"):
        Tensor.from_dlpack(NotACapsule())
    with pytest.raises(TypeError, match="^expected a DLPack capsule or an object implementing __dlpack__$"):
        Tensor.from_dlpack(3)


def test_numpy_exchange_both_ways():
    arr = np.arange(12, dtype=np.float64).reshape(3, 4)
    t = Tensor.from_dlpack(arr)
    assert t.shape == [3, 4] and t.dtype == "float64"
    assert np.array_equal(np.asarray(t), arr)

    transposed = Tensor.from_dlpack(arr.T)  # strided: gathered in C order of the view
    assert transposed.shape == [4, 3]
    assert np.array_equal(np.asarray(transposed), arr.T)
    assert transposed.is_contiguous()

    back = np.from_dlpack(t)
    assert np.array_equal(back, arr)
    assert np.shares_memory(back, np.asarray(t))


def test_foreign_capsule_refusals_leave_it_unconsumed():
    arr = np.zeros(4, dtype=np.float32)
    cuda = Producer(arr, device_type=2)
    capsule = cuda.capsule()
    with pytest.raises(ValueError, match="^only CPU DLPack tensors are supported, got device type 2$"):
        Tensor.from_dlpack(capsule)
    assert capsule_name(capsule) == "dltensor"

    complex64 = Producer(arr, dtype=DLDataType(5, 64, 1))
    capsule = complex64.capsule()
    with pytest.raises(ValueError, match=r"^unsupported DLPack dtype \(code=5, bits=64, lanes=1\)$"):
        Tensor.from_dlpack(capsule)
    assert capsule_name(capsule) == "dltensor"


def test_empty_foreign_tensor_with_null_data():
    producer = Producer(np.zeros((0, 3), dtype=np.float32), null_data=True)
    t = Tensor.from_dlpack(producer.capsule())
    assert t.shape == [0, 3] and t.nbytes == 0


def test_overflowing_foreign_shape_is_refused_before_reading():
    shape = (ctypes.c_int64 * 2)(2**62, 2**62)
    producer = Producer(np.zeros(4, dtype=np.float32), ndim=2, shape=shape)
    with pytest.raises(ValueError, match="overflow"):
        Tensor.from_dlpack(producer.capsule())
