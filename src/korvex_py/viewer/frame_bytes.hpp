// Reading a caller's frame into one owned byte vector: a buffer of unsigned
// 8-bit items is copied in C order whatever its strides, so a non-contiguous
// NumPy view is accepted.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvex_py {

namespace nb = nanobind;

// A buffer's bytes in C order and the shape it exports (one entry for a
// flat buffer, none for a scalar).
struct Uint8Buffer {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> shape;
};

// The buffer's bytes in C order and its shape; the buffer layer's error
// when `obj` exports no buffer or its items are not unsigned 8-bit integers.
Uint8Buffer uint8_buffer(nb::handle obj);

// Nothing when `obj` exports no buffer of unsigned 8-bit items.
std::optional<std::vector<std::uint8_t>> try_uint8_buffer_bytes(nb::handle obj);

}  // namespace korvex_py
