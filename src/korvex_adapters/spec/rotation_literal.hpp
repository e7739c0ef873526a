// A fixed rotation written in a model spec (a state part's `post_rotate`):
// an encoding and the rotation's values in it. Validation refuses anything
// that is not a proper rotation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/geometry.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

struct RotationLiteralWire {
  RotationEncoding encoding = RotationEncoding::QuatXyzw;
  std::vector<double> value;
};

class RotationLiteral {
 public:
  // In order: width, finiteness of each value, orthonormal columns and
  // determinant 1 (both within 1e-4). The values are kept as written.
  static tl::expected<RotationLiteral, std::string> try_from(RotationLiteralWire wire);

  RotationEncoding encoding() const { return encoding_; }
  const std::vector<double>& value() const { return value_; }

  // The 3x3 matrix, row by row, from the values as 32-bit floats: the 6D
  // encodings use their columns as written, the others go through to_matrix.
  apply::Matrix3 matrix() const;

  friend bool operator==(const RotationLiteral&, const RotationLiteral&) = default;

 private:
  RotationEncoding encoding_ = RotationEncoding::QuatXyzw;
  std::vector<double> value_;
};

// {"encoding": name, "value": [numbers]} (keys already merged) or
// [encoding, value].
tl::expected<RotationLiteralWire, std::string> de_rotation_literal_wire(const korvex_base::json::Value& v);

// The `post_rotate` field: null is no literal; otherwise read and validated.
tl::expected<std::optional<RotationLiteral>, std::string> de_post_rotate(const korvex_base::json::Value& v);

}  // namespace korvex_adapters::spec
