// Readers of the numeric fields of the adapter documents: a plain number, a
// count, a whole number, a range, a size, frame offsets and reshape
// dimensions. Each takes the field's JSON value and returns the value or the
// message text; they decide by JSON number kind, never by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

using korvex_base::json::Value;

template <typename T>
using Read = tl::expected<T, std::string>;

inline constexpr std::uint32_t kMaxCount = 16777216;
inline constexpr std::uint32_t kMaxSide = 4096;

// (min, max) with min <= max.
struct Range {
  double min = 0;
  double max = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// A size: (height, width), each 1 to 4096.
struct Pair {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// Any JSON number, integers converted to the nearest double.
Read<double> de_number(const Value& v);
// An integer from 0 to 16777216; a float is refused even when whole.
Read<std::uint32_t> de_count(const Value& v);
// Any signed 64-bit integer; floats are refused.
Read<std::int64_t> de_dim(const Value& v);
// [min, max] with min <= max.
Read<Range> de_range(const Value& v);

// The optional forms: null is none, anything else the plain reader.
template <typename T>
Read<std::optional<T>> de_opt(const Value& v, Read<T> (*reader)(const Value&)) {
  if (v.is_null()) return std::optional<T>{};
  auto r = reader(v);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

Read<std::optional<double>> de_opt_number(const Value& v);
Read<std::optional<Range>> de_opt_range(const Value& v);
// An integer (both sides) or [height, width].
Read<std::optional<Pair>> de_opt_count_pair(const Value& v);
// Frame offsets, each fitting 32 bits.
Read<std::optional<std::vector<std::int32_t>>> de_offsets(const Value& v);
// Reshape dimensions: each -1 or >= 0, at most one -1.
Read<std::optional<std::vector<std::int64_t>>> de_opt_dims(const Value& v);

}  // namespace korvex_adapters::spec
