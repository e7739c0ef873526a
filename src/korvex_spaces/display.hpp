// One-line text form of a space spec ("Box(-1.0, 1.0, (3,), float32)",
// "Dict(\"n\": Discrete(3))"), used as the representation of spec and space
// objects. Never fails: parts that cannot be decoded are shown as "?".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_spaces {

// The text form of a spec, by kind.
std::string to_string(const SpaceSpec& spec);
// Appends the text form of `spec` to `out` (composite specs recurse here).
void append_spec_text(std::string& out, const SpaceSpec& spec);

// "()", "(3,)", "(2, 3)".
std::string fmt_shape(std::span<const std::int64_t> dims);

// "inf", "-inf", "NaN", otherwise the shortest round-trip digits positionally
// with ".0" on whole numbers: "1.0", "0.5", "-0.0", "100000000000000000000.0".
std::string fmt_f64(double x);

// The low text and the high text of a Box's bounds: "-inf"/"inf" when absent
// or unbounded, the f64 texts of uniform bounds, "[…]" for per-element bounds,
// the first element of typed uniform bounds.
std::pair<std::string, std::string> box_bounds_summary(const std::optional<BoxBounds>& bounds, DType dtype);

// `fmt_f64` of the first element of a typed bound, or "?" when the bytes do
// not decode under the dtype.
std::string typed_one(ByteSpan bytes, DType dtype);

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::SpaceSpec> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_spaces::SpaceSpec& spec, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::to_string(spec), ctx);
  }
};
