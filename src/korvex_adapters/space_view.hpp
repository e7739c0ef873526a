// The adapter's own view of a space: kind, shape, dtype name, bounds as
// 64-bit floats, and the children of Dict and Tuple spaces. Tag joining and
// planning read only this view, never the space spec itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_adapters {

enum class ViewKind { Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple, Unspecified };

struct SpaceView {
  ViewKind kind = ViewKind::Unspecified;
  std::vector<std::int64_t> shape;
  std::string dtype = "unspecified";
  std::vector<std::string> keys;       // a Dict's keys, in the spec's order
  std::vector<SpaceView> children;     // a Dict's (same order as keys) or a Tuple's sub-spaces
  // A Box's bounds: one value for every element, or one per element. Both
  // absent for an unbounded Box and every other kind.
  std::optional<std::vector<double>> low;
  std::optional<std::vector<double>> high;

  // Never fails; a typed bound that does not decode is left absent.
  static SpaceView from(const korvex_spaces::SpaceSpec& spec);

  friend bool operator==(const SpaceView&, const SpaceView&) = default;
};

// Little-endian scalars of the dtype as f64: bools as 0 or 1, uint64 read
// unsigned, other integers signed; none when the bytes do not decode.
std::optional<std::vector<double>> decode_typed(korvex_spaces::ByteSpan bytes, korvex_spaces::DType dtype);

// The element count of a numeric space: the product of its dimensions, a
// negative one counted as 0, saturated to 4294967295; 1 for a scalar.
std::uint32_t view_width(const SpaceView& view);

// "a 2-D Box", "a Discrete space", ... "an unspecified space".
std::string describe_space(std::uint64_t rank, ViewKind kind);

}  // namespace korvex_adapters
