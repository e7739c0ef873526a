// The six standard rotation encodings, their wire names and widths. The
// enumerator order is the vocabulary's order, used in expected-name lists.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "korvex_adapters/spec/accept_set.hpp"

namespace korvex_adapters::spec {

enum class RotationEncoding { QuatXyzw, QuatWxyz, AxisAngle, Rot6d, Rot6dRowmajor, EulerXyz };

inline constexpr std::array<std::string_view, 6> kRotationEncodingNames{
    "quat_xyzw", "quat_wxyz", "axis_angle", "rot6d", "rot6d_rowmajor", "euler_xyz"};

std::string_view wire_name(RotationEncoding e);
// Number of values: 4, 4, 3, 6, 6, 3.
std::size_t width(RotationEncoding e);
// Exact, case-sensitive match with a wire name; none otherwise.
std::optional<RotationEncoding> rotation_encoding_from_wire(std::string_view text);

template <>
struct WireVocab<RotationEncoding> {
  static std::optional<RotationEncoding> from_wire(std::string_view t) { return rotation_encoding_from_wire(t); }
  static std::string_view wire_name(RotationEncoding e) { return spec::wire_name(e); }
};

}  // namespace korvex_adapters::spec
