// The `Tensor` class: construction from Python buffers, read-only properties,
// reshape/copy/tobytes, the read-only buffer protocol and NumPy's __array__.
#include "korvex_py/spaces/tensor.hpp"

#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "korvex_base/text.hpp"
#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/tensor_dlpack.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex_spaces::Tensor;
using korvex_spaces::TensorError;

namespace {

// Builds tensors from raw parts and exposes them to Python as read-only objects. Parts enter
// through tensor_from_parts, which takes existing bytes, or make_tensor_filled, which checks the
// sizes and then has a callback write the storage; both report failures here. wrap_tensor makes
// the Python object and as_tensor finds the native tensor inside one. Reads through memoryview,
// `buffer` and `__array__` go through tensor_getbuffer, whose views hold a reference to the tensor
// and own a ViewState until tensor_releasebuffer deletes it.
[[noreturn]] void raise_parts_error(const TensorError& e, std::span<const std::int64_t> shape,
                                    std::string_view dtype_text) {
  // A mismatch names the caller's own shape and dtype text, which the error itself does not carry.
  // Shape [2, 3] of float32 with 20 bytes reports 24 expected and 20 given.
  if (auto* m = std::get_if<TensorError::ByteLengthMismatch>(&e.detail))
    raise_value_error(fmt::format("tensor byte length mismatch: expected {} bytes for shape [{}] and dtype {}, got {}",
                                  m->expected, fmt::join(shape, ", "), korvex_base::quoted(dtype_text), m->actual));
  // Overflow becomes OverflowError; the remaining kinds fall through to ValueError with their
  // display text.
  if (e.is<TensorError::Overflow>()) raise_overflow_error("tensor element count overflow");
  raise_value_error(korvex_spaces::to_string(e));
}

}  // namespace

// The dtype is parsed first, so an unknown name is reported before any size problem.
korvex_spaces::Tensor tensor_from_parts(std::span<const std::uint8_t> data, std::span<const std::int64_t> shape,
                                        std::string_view dtype_text) {
  DType dtype = parse_dtype_strict(dtype_text);
  auto tensor = Tensor::from_slice(data, shape, dtype);
  if (!tensor) raise_parts_error(tensor.error(), shape, dtype_text);
  return std::move(*tensor);
}

// All sizes are checked before storage is allocated, so the callback does not run for a bad
// request. For shape [2, 3] of float32, numel grows 1, 2, 6 and expected is 24, which byte_count
// must equal. An empty shape leaves numel at 1, a single element.
nb::object make_tensor_filled(std::uint64_t byte_count, std::span<const std::int64_t> shape,
                              std::string_view dtype_text,
                              const std::function<void(korvex_spaces::ByteAppender&)>& fill) {
  DType dtype = parse_dtype_strict(dtype_text);
  std::uint64_t numel = 1;
  for (std::int64_t d : shape) {
    // Must come before the cast below, which would turn -1 into the largest 64-bit value and
    // report an overflow instead of a negative dimension.
    if (d < 0) raise_parts_error(TensorError{TensorError::NegativeDim{d}}, shape, dtype_text);
    if (__builtin_mul_overflow(numel, static_cast<std::uint64_t>(d), &numel))
      raise_parts_error(TensorError{TensorError::Overflow{}}, shape, dtype_text);
  }
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(numel, korvex_spaces::element_size(dtype), &expected))
    raise_parts_error(TensorError{TensorError::Overflow{}}, shape, dtype_text);
  if (expected != byte_count)
    raise_parts_error(TensorError{TensorError::ByteLengthMismatch{expected, byte_count}}, shape, dtype_text);
  auto storage = korvex_spaces::Storage::aligned_with(static_cast<std::size_t>(byte_count), fill);
  auto tensor = Tensor::from_storage(std::move(storage), dtype, Tensor::Shape(shape.begin(), shape.end()),
                                     std::nullopt, 0);
  if (!tensor) raise_parts_error(tensor.error(), shape, dtype_text);
  return wrap_tensor(std::move(*tensor));
}

nb::object make_tensor(std::span<const std::uint8_t> data, std::span<const std::int64_t> shape,
                       std::string_view dtype_text) {
  return wrap_tensor(tensor_from_parts(data, shape, dtype_text));
}

nb::object wrap_tensor(korvex_spaces::Tensor tensor) { return nb::cast(PyTensor{std::move(tensor)}); }

// Gives null for other types and also for a Tensor whose __init__ has not completed, for example
// one made with __new__ alone, because its native value does not exist yet. The pointer is
// borrowed and lasts only as long as the object.
const korvex_spaces::Tensor* as_tensor(nb::handle obj) {
  if (!nb::isinstance<PyTensor>(obj) || !nb::inst_ready(obj)) return nullptr;
  return &nb::inst_ptr<PyTensor>(obj)->tensor;
}

namespace {

// Reads bytes, a bytearray or a sequence of ints in 0..255; a str is refused.
std::vector<std::uint8_t> read_byte_vector(nb::handle obj) {
  if (PyBytes_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(obj.ptr()));
    return {p, p + PyBytes_Size(obj.ptr())};
  }
  if (PyByteArray_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(obj.ptr()));
    return {p, p + PyByteArray_Size(obj.ptr())};
  }
  return extract_vec<std::uint8_t>(obj, extract_u8);
}

// A real bytes object is read outside the try block, so its errors are not swallowed. Errors
// raised by tobytes() itself also reach the caller; only the first attempt at reading the buffer
// may fail quietly.
std::vector<std::uint8_t> constructor_bytes(nb::handle buffer) {
  if (PyBytes_Check(buffer.ptr())) return read_byte_vector(buffer);
  try {
    return read_byte_vector(buffer);
  } catch (nb::python_error&) {
    // Not a byte vector: fall through to tobytes().
  }
  if (has_attr(buffer, "tobytes")) return read_byte_vector(call_method0(buffer, "tobytes"));
  raise_type_error("expected a Tensor, bytes-like object, or value with tobytes()");
}

// Dimensions are read as unsigned, so -1 is refused here although reshape accepts it. Values from
// 2^63 upwards do not fit the signed shape and raise OverflowError before the cast could make them
// negative.
std::vector<std::int64_t> constructor_shape(nb::handle shape) {
  std::vector<std::uint64_t> dims = arg_u64_vec(shape, "shape");
  std::vector<std::int64_t> out;
  out.reserve(dims.size());
  for (std::uint64_t d : dims) {
    if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      raise_overflow_error("tensor element count overflow");
    out.push_back(static_cast<std::int64_t>(d));
  }
  return out;
}

nb::object bytes_object(std::span<const std::uint8_t> bytes) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size())));
}

nb::list int_list(std::span<const std::int64_t> values) {
  nb::list out;
  for (std::int64_t v : values) out.append(nb::int_(v));
  return out;
}

// What a buffer view points to until it is released.
struct ViewState {
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  std::optional<std::string> format;
};

// Follows the C protocol: 0 on success, or -1 with a Python error set. The refusals all come
// before view->obj is given a reference, so a failed request leaves it null and has nothing to
// release.
int tensor_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  if (!view) {
    PyErr_SetString(PyExc_BufferError, "view is null");
    return -1;
  }
  view->obj = nullptr;
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Tensor buffer is read-only");
    return -1;
  }
  const Tensor* tensor = as_tensor(self);
  if (!tensor) {
    PyErr_SetString(PyExc_BufferError, "Tensor is not initialised");
    return -1;
  }
  const char* format = buffer_format(tensor->dtype());
  if (!format) {
    std::string message =
        fmt::format("dtype {} does not support the buffer protocol", korvex_spaces::display_name(tensor->dtype()));
    PyErr_SetString(PyExc_BufferError, message.c_str());
    return -1;
  }
  // PyBUF_STRIDES is made of several bits, including PyBUF_ND, so the whole mask is compared. A
  // plain nonzero test would mistake a request for the shape alone for one that understands
  // strides.
  const bool wants_strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
  // Without strides a consumer assumes C order and would read the wrong elements of a tensor laid
  // out otherwise.
  if (!tensor->is_contiguous() && !wants_strides) {
    PyErr_SetString(PyExc_BufferError, "tensor is not C-contiguous; the buffer request requires strides");
    return -1;
  }
  auto state = std::make_unique<ViewState>();
  const auto esize = static_cast<Py_ssize_t>(korvex_spaces::element_size(tensor->dtype()));
  for (std::int64_t d : tensor->shape()) state->shape.push_back(static_cast<Py_ssize_t>(d));
  // Native strides count elements while the protocol counts bytes. A contiguous float32 tensor of
  // shape [2, 3] has strides 3, 1, which become 12, 4.
  for (std::int64_t s : tensor->effective_strides()) state->strides.push_back(static_cast<Py_ssize_t>(s) * esize);
  if (flags & PyBUF_FORMAT) state->format = std::string(format);

  const std::uint8_t* base = tensor->storage().as_slice().data();
  const std::uint64_t nbytes = tensor->nbytes();
  // The byte offset is left out for an empty tensor, which has no element to point at. The
  // const_cast is needed because the field is not const; writable requests were refused above.
  view->buf = const_cast<std::uint8_t*>(nbytes == 0 ? base : base + tensor->byte_offset());
  // This reference keeps the tensor, and so its storage, alive for as long as the view exists.
  // PyBuffer_Release drops it.
  view->obj = Py_NewRef(self);
  view->len = static_cast<Py_ssize_t>(nbytes);
  view->itemsize = esize;
  view->readonly = 1;
  // The format, shape and strides pointers lead into the ViewState, so its members must not change
  // or move after this. A null format is allowed when the consumer did not ask for one.
  view->format = state->format ? state->format->data() : nullptr;
  if (flags & PyBUF_ND) {
    view->ndim = static_cast<int>(state->shape.size());
    view->shape = state->shape.data();
  } else {
    // A consumer that did not ask for a shape sees one flat block of view->len bytes.
    view->ndim = 1;
    view->shape = nullptr;
  }
  view->strides = wants_strides ? state->strides.data() : nullptr;
  view->suboffsets = nullptr;
  // Ownership passes from the unique_ptr to the view only at the end, so an earlier exit frees the
  // state by itself.
  view->internal = state.release();
  return 0;
}

// Deletes only the ViewState. The reference in view->obj must not be dropped here, since Python
// does that after this call and a second drop would free the tensor too early.
void tensor_releasebuffer(PyObject*, Py_buffer* view) {
  if (view && view->internal) {
    delete static_cast<ViewState*>(view->internal);
    view->internal = nullptr;
  }
}

// The zero entry ends the list; Python reads slots until it meets one.
PyType_Slot tensor_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(tensor_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(tensor_releasebuffer)},
    {0, nullptr},
};

const Tensor& self_tensor(const PyTensor& self) { return self.tensor; }

}  // namespace

void register_tensor(nb::module_& m) {
  auto cls = nb::class_<PyTensor>(
      m, "Tensor",
      "An immutable n-dimensional CPU array: how korvex hands array values to Python.\n\n"
      "NumPy (`numpy.asarray(t)`), DLPack and the buffer protocol (`memoryview(t)`) read\n"
      "it without copying, read-only.\n\n"
      "It is not a sequence: no indexing, len(), iteration, arithmetic or comparison\n"
      "(`t[2]` raises TypeError). Read its values through NumPy (`numpy.asarray(t)[2]`)\n"
      "or DLPack (`numpy.from_dlpack(t)`, or another library's `from_dlpack`); `shape`\n"
      "is a list of ints.\n\n"
      "Tensor(buffer, shape, dtype) copies `buffer` (bytes, a bytearray, a sequence of\n"
      "byte values, or any object with `tobytes()`, such as a NumPy array) into a new\n"
      "tensor of `shape` (a list of ints) and `dtype` (\"bool\", \"uint8\" .. \"uint64\",\n"
      "\"int8\" .. \"int64\", \"float16\", \"float32\" or \"float64\"). Raises ValueError when\n"
      "the byte count does not fit the shape and dtype, or the dtype is unknown.",
      nb::type_slots(tensor_slots));
  cls.def(
      "__init__",
      [](PyTensor* self, nb::handle buffer, nb::handle shape, nb::handle dtype) {
        // The shape and dtype are converted before the buffer, so a bad one is reported without
        // copying the data first.
        std::vector<std::int64_t> dims = constructor_shape(shape);
        std::string dtype_text = arg_str(dtype, "dtype");
        std::vector<std::uint8_t> bytes = constructor_bytes(buffer);
        // self is raw memory until this line. Everything that can raise is finished before the
        // PyTensor is constructed in it, so a failure leaves no half-built object.
        new (self) PyTensor{tensor_from_parts(bytes, dims, dtype_text)};
      },
      nb::arg("buffer").none(), nb::arg("shape").none(), nb::arg("dtype").none(),
      nb::sig("def __init__(self, buffer, shape, dtype)"));
  cls.def_prop_ro(
      "shape", [](const PyTensor& self) { return int_list(self_tensor(self).shape()); },
      "The dimensions, as a list of ints.");
  cls.def_prop_ro(
      "dtype",
      [](const PyTensor& self) {
        std::string_view name = dtype_name(self_tensor(self).dtype());
        return nb::str(name.data(), name.size());
      },
      "The element type's name, such as \"float32\".");
  cls.def_prop_ro(
      "ndim", [](const PyTensor& self) { return self_tensor(self).ndim(); }, "The number of dimensions.");
  cls.def_prop_ro(
      "size", [](const PyTensor& self) { return self_tensor(self).numel(); },
      "The number of elements (1 for a tensor without dimensions).");
  cls.def_prop_ro(
      "nbytes", [](const PyTensor& self) { return self_tensor(self).nbytes(); },
      "The size of the elements in bytes.");
  // Scales element strides to bytes just as tensor_getbuffer does; the two must agree, as
  // `t.strides` and `memoryview(t).strides` describe the same layout.
  cls.def_prop_ro(
      "strides",
      [](const PyTensor& self) {
        const Tensor& t = self_tensor(self);
        auto esize = static_cast<std::int64_t>(korvex_spaces::element_size(t.dtype()));
        std::vector<std::int64_t> strides = t.effective_strides();
        for (auto& s : strides) s *= esize;
        return int_list(strides);
      },
      "Strides in bytes per dimension, C-order.");
  cls.def_prop_ro(
      "device", [](const PyTensor&) { return nb::str("cpu"); }, "Device holding the tensor data. Always `\"cpu\"`.");
  // Takes the Python object rather than the native tensor, because the memoryview must hold a
  // reference to it. A dtype without a buffer format raises BufferError here.
  cls.def_prop_ro(
      "buffer", [](nb::handle self) { return check(PyMemoryView_FromObject(self.ptr())); },
      "A read-only memoryview of the elements, without copying.");
  cls.def(
      "is_contiguous", [](const PyTensor& self) { return self_tensor(self).is_contiguous(); },
      "Whether the elements are laid out C-contiguously.");
  // Dimensions are read as signed so that -1 gets through. With 6 elements, [2, -1] gives [2, 3].
  cls.def(
      "reshape",
      [](const PyTensor& self, nb::handle shape) {
        std::vector<std::int64_t> dims = arg_i64_vec(shape, "shape");
        auto reshaped = self_tensor(self).reshape(dims);
        if (!reshaped) raise_value_error(korvex_spaces::to_string(reshaped.error()));
        return wrap_tensor(std::move(*reshaped));
      },
      nb::arg("shape").none(), nb::sig("def reshape(self, shape)"),
      "A tensor with the same elements and a new shape. One dimension may\n"
      "be ``-1`` to infer its size from the element count. Shares the\n"
      "underlying data when this tensor is contiguous.");
  cls.def(
      "copy",
      [](const PyTensor& self) {
        const Tensor& t = self_tensor(self);
        // The elements are gathered in C order first and no strides are passed on, so the copy is
        // contiguous even when this tensor is not.
        auto bytes = t.to_contiguous_bytes();
        auto copied = Tensor::from_slice(bytes.span(), t.shape(), t.dtype());
        if (!copied) raise_value_error(korvex_spaces::to_string(copied.error()));
        return wrap_tensor(std::move(*copied));
      },
      "A deep copy backed by fresh storage.");
  cls.def(
      "tobytes", [](const PyTensor& self) { return bytes_object(self_tensor(self).to_contiguous_bytes().span()); },
      "The elements as bytes, in C order (a copy).");
  cls.def(
      "__array__",
      [](nb::handle self, nb::handle dtype, nb::handle copy) {
        std::optional<bool> copy_flag = arg_opt_bool(copy, "copy");
        nb::object numpy = numpy_module();
        nb::object view = check(PyMemoryView_FromObject(self.ptr()));
        nb::dict kwargs;
        if (!dtype.is_none()) kwargs["dtype"] = dtype;
        // With copy None, asarray reuses the tensor's memory unless a differing dtype forces a
        // conversion. The resulting array holds the memoryview, which in turn keeps the tensor
        // alive.
        if (!copy_flag) return numpy.attr("asarray")(view, **kwargs);
        kwargs["copy"] = nb::bool_(*copy_flag);
        return numpy.attr("array")(view, **kwargs);
      },
      nb::arg("dtype").none() = nb::none(), nb::arg("copy").none() = nb::none(),
      nb::sig("def __array__(self, dtype=None, copy=None)"),
      "Expose the tensor to NumPy through the read-only buffer protocol so\n"
      "`numpy.asarray(tensor)` is zero-copy and gym-style callers never need\n"
      "an explicit conversion. Routes through a `memoryview` (not `self`\n"
      "directly) to avoid recursing back into `__array__`. `dtype`/`copy`\n"
      "follow the NumPy array protocol: a differing dtype or `copy=True`\n"
      "yields a fresh array; `copy=False` raises if a copy would be required.");
  // Prints only the dtype, shape and byte count, so the cost does not grow with the number of
  // elements.
  cls.def("__repr__", [](const PyTensor& self) {
    const Tensor& t = self_tensor(self);
    return fmt::format("Tensor(dtype={}, shape=[{}], bytes={})", korvex_base::quoted(dtype_name(t.dtype())),
                       fmt::join(t.shape(), ", "), t.nbytes());
  });
  add_dlpack_members(cls);
}

}  // namespace korvex_py
