// The registry of blessed roles every peer knows: each role's width rule, a
// line of documentation and whether a declaration needs a frame or a
// reference. Roles outside it are legal text, by convention under "x/".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvex_adapters::roles {

// Fixed: exactly `n` elements. Rotation: the width of the rotation encoding
// the declaration names. Varies: any width.
struct DimRule {
  enum class Kind { Fixed, Rotation, Varies };
  Kind kind = Kind::Varies;
  std::uint32_t n = 0;  // only for Fixed

  static constexpr DimRule fixed(std::uint32_t n) { return {Kind::Fixed, n}; }
  static constexpr DimRule rotation() { return {Kind::Rotation, 0}; }
  static constexpr DimRule varies() { return {Kind::Varies, 0}; }
  friend constexpr bool operator==(const DimRule&, const DimRule&) = default;
};

struct RoleDef {
  DimRule dim_rule;
  std::string_view name;
  std::string_view description;
  bool needs_frame;
  bool needs_reference;
};

// Every blessed role, in table order (also the search order).
std::span<const RoleDef> role_table();

// The row whose name equals `name` byte for byte; null when none does.
const RoleDef* role_def(std::string_view name);

// The escape namespace for roles outside the registry: names whose first
// two bytes are "x/" ("x/" alone included).
bool in_escape_namespace(std::string_view name);

}  // namespace korvex_adapters::roles
