// One concrete value of a space (an observation, an action, a sampled
// point): one variant per space kind, nested for Dict and Tuple. Copies are
// deep except for tensor storage, which is shared by reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/tensor.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_spaces {

struct SpaceValue;

// Dict entries, ordered by key (byte-wise ascending), one value per key.
using ValueMap = std::map<std::string, SpaceValue, std::less<>>;
// Tuple items in index order.
using ValueList = std::vector<SpaceValue>;

struct SpaceValue {
  // Alternatives in kind order: Box, Discrete, MultiBinary, MultiDiscrete,
  // Text, Dict, Tuple.
  using Value = std::variant<Tensor, std::int64_t, Bytes, std::vector<std::int64_t>, std::string, ValueMap, ValueList>;
  enum class Kind : std::uint8_t { Tensor, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple };

  Value value;

  explicit SpaceValue(Value v) : value(std::move(v)) {}

  static SpaceValue tensor(Tensor t) { return SpaceValue{Value{std::in_place_index<0>, std::move(t)}}; }
  static SpaceValue discrete(std::int64_t v) { return SpaceValue{Value{std::in_place_index<1>, v}}; }
  static SpaceValue multi_binary(Bytes b) { return SpaceValue{Value{std::in_place_index<2>, std::move(b)}}; }
  static SpaceValue multi_discrete(std::vector<std::int64_t> v) {
    return SpaceValue{Value{std::in_place_index<3>, std::move(v)}};
  }
  static SpaceValue text(std::string s) { return SpaceValue{Value{std::in_place_index<4>, std::move(s)}}; }
  static SpaceValue dict(ValueMap m) { return SpaceValue{Value{std::in_place_index<5>, std::move(m)}}; }
  static SpaceValue tuple(ValueList l) { return SpaceValue{Value{std::in_place_index<6>, std::move(l)}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The space kind this variant belongs to (Tensor is a Box value).
  SpaceType space_type() const;

  // The payload when the value is of that variant, else nullptr.
  const Tensor* as_tensor() const { return std::get_if<0>(&value); }
  const std::int64_t* as_discrete() const { return std::get_if<1>(&value); }
  const Bytes* as_multi_binary() const { return std::get_if<2>(&value); }
  const std::vector<std::int64_t>* as_multi_discrete() const { return std::get_if<3>(&value); }
  const std::string* as_text() const { return std::get_if<4>(&value); }
  const ValueMap* as_dict() const { return std::get_if<5>(&value); }
  const ValueList* as_tuple() const { return std::get_if<6>(&value); }
  ValueMap* as_dict() { return std::get_if<5>(&value); }
  ValueList* as_tuple() { return std::get_if<6>(&value); }

  // Same variant and equal payload; tensors compare by dtype, shape and
  // packed element bytes.
  bool operator==(const SpaceValue&) const = default;
};

// "Tensor", "Discrete", "MultiBinary", "MultiDiscrete", "Text", "Dict", "Tuple".
std::string_view debug_name(SpaceValue::Kind k);

// A short readable form for logs and test output: Discrete(3),
// Tensor(Float32[2, 3]), Dict { "a": Text("x") }.
std::string debug_string(const SpaceValue& v);

}  // namespace korvex_spaces
