// The Python class `Tensor`: an immutable, read-only, zero-copy face of one
// native tensor, exported through the buffer protocol, NumPy's __array__ and
// DLPack; and the helpers other bindings use to make and read such objects.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "korvex_spaces/tensor.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PyTensor {
  korvex_spaces::Tensor tensor;
};

// A tensor holding a copy of `data` with the given dims and dtype name, or a
// Python exception: ValueError "unsupported tensor dtype ..." / "tensor byte
// length mismatch: ...", OverflowError "tensor element count overflow".
korvex_spaces::Tensor tensor_from_parts(std::span<const std::uint8_t> data, std::span<const std::int64_t> shape,
                                        std::string_view dtype_name);

// A new Python Tensor built as `tensor_from_parts` builds it.
nb::object make_tensor(std::span<const std::uint8_t> data, std::span<const std::int64_t> shape,
                       std::string_view dtype_name);

// A new Python Tensor of `byte_count` bytes written by `fill` straight into
// fresh aligned storage (no staging copy), with the checks and exceptions of
// `tensor_from_parts`.
nb::object make_tensor_filled(std::uint64_t byte_count, std::span<const std::int64_t> shape,
                              std::string_view dtype_name,
                              const std::function<void(korvex_spaces::ByteAppender&)>& fill);

// A new Python Tensor over `tensor` (its storage shared, not copied).
nb::object wrap_tensor(korvex_spaces::Tensor tensor);

// The tensor of a Python Tensor object (or subclass), else null.
const korvex_spaces::Tensor* as_tensor(nb::handle obj);

// Registers the class `Tensor` (with its DLPack members) on the module.
void register_tensor(nb::module_& m);

}  // namespace korvex_py
