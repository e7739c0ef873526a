// The model state leaf: a flat numeric vector concatenated from parts, each
// a slice of an environment state feature taken by role or a constant, with
// its own conversions; the whole vector padded, typed and reshaped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_adapters/spec/encoding.hpp"
#include "korvex_adapters/spec/extras.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/rotation_literal.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// The form the state input is handed over in.
enum class StateContainer { Array, List };
inline constexpr std::array<std::string_view, 2> kStateContainerNames{"array", "list"};
std::string_view wire_name(StateContainer c);

std::string default_float32();

// One element of `components` as read, before the part checks.
struct ConcatPartWire {
  std::optional<std::string> role;  // none: a constant part of `dim` values equal to `fill`
  std::optional<StateEncoding> encoding;
  std::optional<std::uint32_t> dim;
  std::optional<std::uint32_t> index;
  std::optional<Range> range;
  bool optional = false;
  double fill = 0;
  std::optional<RotationLiteral> post_rotate;
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<std::string> frame;
  Extras extras;

  friend bool operator==(const ConcatPartWire&, const ConcatPartWire&) = default;
};

struct ConcatPart : ConcatPartWire {
  // In order: dim with index, a non-finite fill, then the constant-part or
  // roled-part rules; the first broken rule is the message.
  static tl::expected<ConcatPart, std::string> try_from(ConcatPartWire wire);

  // A roled part given only by its role, every other field at its default.
  static ConcatPart of_role(std::string role);

  friend bool operator==(const ConcatPart&, const ConcatPart&) = default;
};

// The state leaf as read, its parts checked one by one.
struct StateWire {
  std::vector<ConcatPart> components;
  std::optional<std::uint32_t> pad_to;
  std::string dtype = default_float32();
  std::optional<std::vector<std::int64_t>> reshape;
  StateContainer container = StateContainer::Array;
  Extras extras;

  friend bool operator==(const StateWire&, const StateWire&) = default;
};

struct State : StateWire {
  // At least one part, and at least one roled part.
  static tl::expected<State, std::string> try_from(StateWire wire);

  friend bool operator==(const State&, const State&) = default;
};

// One element of `components`: a role name (a part with defaults) or a part
// object read and checked.
Read<ConcatPart> de_concat_part(const Value& v);

// The keys of one state leaf object ("type" removed), in byte order and each
// once; every value is read before the state checks run.
Read<State> read_state(const korvex_base::json::Object& entries);

}  // namespace korvex_adapters::spec
