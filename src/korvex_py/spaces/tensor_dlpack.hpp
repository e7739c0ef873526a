// DLPack members of the `Tensor` class: __dlpack__ (legacy "dltensor" or
// versioned "dltensor_versioned" capsules, zero-copy unless a copy is asked
// for), __dlpack_device__ and the static from_dlpack import.
#pragma once

#include <nanobind/nanobind.h>

#include "korvex_py/spaces/tensor.hpp"

namespace korvex_py {

// The body of `Tensor.from_dlpack`: consumes a capsule (or the capsule an
// object's __dlpack__() returns) and copies its elements into a new tensor.
korvex_spaces::Tensor import_dlpack_tensor(nb::handle obj);

// Adds __dlpack__, __dlpack_device__ and from_dlpack to the class.
void add_dlpack_members(nb::class_<PyTensor>& cls);

}  // namespace korvex_py
