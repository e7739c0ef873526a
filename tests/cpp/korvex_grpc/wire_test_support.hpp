// Small helpers shared by the wire conversion tests: spec shorthands, byte
// strings from hex and the display text of a protocol error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "korvex_grpc/error.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_grpc::wire::testing {

namespace ks = korvex_spaces;

inline std::string shown(const ProtocolError& e) { return to_string(e); }

// Takes ints because 0xFF in braces would be a narrowing error for a signed `char`; the cast keeps
// the bit pattern. Zero bytes are kept, unlike in a string built from a literal.
inline std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

inline ks::Bytes vec_of(std::initializer_list<int> bytes) {
  ks::Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Pass `std::nullopt` to get a box without bounds, which the reading side refuses.
inline ks::SpaceSpec box(ks::Shape shape, ks::DType dtype, std::optional<ks::BoxBounds> bounds) {
  return ks::SpaceSpec(std::move(shape), dtype, ks::SpaceKind(ks::BoxSpec{std::move(bounds)}));
}
// The default bounds of -1 and 1 are exact in Float32, so they survive a round trip unchanged.
inline ks::SpaceSpec box_f32(ks::Shape shape, double low = -1.0, double high = 1.0) {
  return box(std::move(shape), ks::DType::Float32, ks::BoxBounds::Uniform{low, high});
}
inline ks::SpaceSpec discrete(std::int64_t n, std::int64_t start = 0, ks::DType dtype = ks::DType::Int64) {
  return ks::SpaceSpec({}, dtype, ks::SpaceKind(ks::DiscreteSpec{n, start}));
}
inline ks::SpaceSpec multi_binary(ks::Shape shape, ks::DType dtype = ks::DType::Uint8) {
  return ks::SpaceSpec(std::move(shape), dtype, ks::SpaceKind(ks::MultiBinarySpec{}));
}
// The shape is the number of entries, so {3, 4, 5} gives the shape {3}. It must be computed before
// `nvec` is moved away.
inline ks::SpaceSpec multi_discrete(std::vector<std::int64_t> nvec, ks::DType dtype = ks::DType::Int64) {
  ks::Shape shape{static_cast<std::int64_t>(nvec.size())};
  return ks::SpaceSpec(std::move(shape), dtype, ks::SpaceKind(ks::MultiDiscreteSpec{std::move(nvec)}));
}
inline ks::SpaceSpec text(std::int64_t min_length = 1, std::int64_t max_length = 64, std::string charset = "") {
  return ks::SpaceSpec({}, ks::DType::Uint8, ks::SpaceKind(ks::TextSpec{min_length, max_length, std::move(charset)}));
}
// Fills two parallel lists in which equal indexes belong together. Order and duplicate keys are
// kept on purpose of the input, so a test can build a dict that validation refuses.
inline ks::SpaceSpec dict(std::vector<std::pair<std::string, ks::SpaceSpec>> entries) {
  ks::DictSpec d;
  for (auto& [k, s] : entries) {
    d.keys.push_back(k);
    d.spaces.push_back(std::move(s));
  }
  return ks::SpaceSpec({}, ks::DType::Unspecified, ks::SpaceKind(std::move(d)));
}
inline ks::SpaceSpec tuple(std::vector<ks::SpaceSpec> items) {
  return ks::SpaceSpec({}, ks::DType::Unspecified, ks::SpaceKind(ks::TupleSpec{std::move(items)}));
}

}  // namespace korvex_grpc::wire::testing
