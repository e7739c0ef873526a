// Typed Box bounds read as f64 numbers: the first element for a summary or a
// uniform bound, or one number per element, with a fallback for bytes that do
// not decode to the expected count.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"

namespace korvex_spaces {

// The first element as f64 (a bool as 0 or 1, a uint64 from its unsigned
// value, other integers from their signed value, floats as they are); none
// for an unspecified dtype, a length that is not a multiple of the element
// size, or no bytes.
std::optional<double> decode_typed_one(ByteSpan bytes, DType dtype);

// Every element as f64 when the bytes hold exactly `n` elements of the dtype;
// otherwise `n` copies of `fallback`.
std::vector<double> decode_typed_many(ByteSpan bytes, DType dtype, std::size_t n, double fallback);

}  // namespace korvex_spaces
