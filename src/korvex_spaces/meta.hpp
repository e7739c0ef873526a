// Metadata values: environment metadata, info dicts of results and reset
// options. A metadata map is ordered by key (ascending bytes), one value per key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvex_spaces/bytes.hpp"

namespace korvex_spaces {

struct MetaValue;

// std::map orders std::string keys by unsigned byte comparison.
using MetaMap = std::map<std::string, MetaValue, std::less<>>;
using MetaList = std::vector<MetaValue>;

struct MetaValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // Alternatives in the order Null, Bool, Int, Float, Text, Bytes, List, Map.
  using Value = std::variant<Null, bool, std::int64_t, double, std::string, Bytes, MetaList, MetaMap>;
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, Bytes, List, Map };

  Value value;

  MetaValue() = default;
  explicit MetaValue(Value v) : value(std::move(v)) {}

  static MetaValue null() { return MetaValue{}; }
  static MetaValue boolean(bool b) { return MetaValue{Value{std::in_place_index<1>, b}}; }
  static MetaValue integer(std::int64_t i) { return MetaValue{Value{std::in_place_index<2>, i}}; }
  static MetaValue number(double d) { return MetaValue{Value{std::in_place_index<3>, d}}; }
  static MetaValue text(std::string s) { return MetaValue{Value{std::in_place_index<4>, std::move(s)}}; }
  static MetaValue bytes(Bytes b) { return MetaValue{Value{std::in_place_index<5>, std::move(b)}}; }
  static MetaValue list(MetaList l) { return MetaValue{Value{std::in_place_index<6>, std::move(l)}}; }
  static MetaValue map(MetaMap m) { return MetaValue{Value{std::in_place_index<7>, std::move(m)}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return value.index() == 0; }

  // The payload when the value is of that kind, else nullptr.
  const bool* as_bool() const { return std::get_if<1>(&value); }
  const std::int64_t* as_int() const { return std::get_if<2>(&value); }
  const double* as_float() const { return std::get_if<3>(&value); }
  const std::string* as_text() const { return std::get_if<4>(&value); }
  const Bytes* as_bytes() const { return std::get_if<5>(&value); }
  const MetaList* as_list() const { return std::get_if<6>(&value); }
  const MetaMap* as_map() const { return std::get_if<7>(&value); }
  MetaList* as_list() { return std::get_if<6>(&value); }
  MetaMap* as_map() { return std::get_if<7>(&value); }

  // Same variant and equal payload; Float compares as f64 (NaN never equal).
  bool operator==(const MetaValue&) const = default;
};

}  // namespace korvex_spaces
