/*
 * Implements the shape product, the kind names and the comparisons of space descriptions. Equality
 * of nested spaces is recursive: SpaceSpec compares its kind, and a Dict or Tuple payload compares
 * its child specs in order. The kind code is derived from the active variant alternative and is
 * not stored.
 */
#include "korvex_spaces/types.hpp"

namespace korvex_spaces {

std::optional<std::uint64_t> numel(std::span<const std::int64_t> shape) {
  std::uint64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    // Order matters with a zero extent: {0, 2^40, 2^40} gives 0, while {2^40, 2^40, 0} overflows
    // before the zero is reached and gives none.
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

std::string_view debug_name(SpaceType t) {
  switch (t) {
    case SpaceType::Unspecified: return "Unspecified";
    case SpaceType::Box: return "Box";
    case SpaceType::Discrete: return "Discrete";
    case SpaceType::MultiBinary: return "MultiBinary";
    case SpaceType::MultiDiscrete: return "MultiDiscrete";
    case SpaceType::Text: return "Text";
    case SpaceType::Dict: return "Dict";
    case SpaceType::Tuple: return "Tuple";
  }
  return "?";
}

bool DictSpec::operator==(const DictSpec& other) const {
  return keys == other.keys && spaces == other.spaces;
}

bool TupleSpec::operator==(const TupleSpec& other) const { return spaces == other.spaces; }

SpaceType SpaceKind::type() const {
  // Indexed by the variant's position, so it must list the kinds in the order of SpaceKind::Value.
  static constexpr SpaceType kTypes[] = {SpaceType::Box,  SpaceType::Discrete, SpaceType::MultiBinary,
                                         SpaceType::MultiDiscrete, SpaceType::Text, SpaceType::Dict,
                                         SpaceType::Tuple};
  return kTypes[value.index()];
}

bool SpaceKind::operator==(const SpaceKind& other) const { return value == other.value; }

SpaceType SpaceSpec::type() const { return kind ? kind->type() : SpaceType::Unspecified; }

bool SpaceSpec::operator==(const SpaceSpec& other) const {
  return shape == other.shape && dtype == other.dtype && kind == other.kind;
}

}  // namespace korvex_spaces
