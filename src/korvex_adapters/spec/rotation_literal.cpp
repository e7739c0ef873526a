/*
 * Reads a fixed rotation from JSON and admits it only if its matrix is a proper rotation.
 * de_post_rotate handles null, has de_rotation_literal_wire check the JSON shape, then hands the
 * wire struct to RotationLiteral::try_from for the numeric checks. try_from judges the result of
 * matrix(), the same conversion later callers get, so what was checked is what is applied. Each
 * stage stops at its first failure and returns a message.
 */
#include "korvex_adapters/spec/rotation_literal.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "korvex_adapters/spec/encoding.hpp"
#include "korvex_adapters/spec/internal/forms.hpp"
#include "korvex_base/float_text.hpp"
#include "korvex_base/json/record.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;

// Bounds the error of dot products and of the determinant, not of single entries. A column of
// length 1.00004 has a squared length about 0.00008 too large and passes; one of length 1.0001 is
// off by about 0.0002 and fails.
constexpr double kTolerance = 1e-4;
constexpr std::array<std::string_view, 2> kLiteralFields{"encoding", "value"};

// Refuses a NaN deviation as well: a matrix holding NaN is no rotation.
bool within_tolerance(double deviation) { return std::fabs(deviation) <= kTolerance; }

// Takes two columns and adds their cross product as the third, laid out row by row: (1,0,0) and
// (0,1,0) give c = (0,0,1) and the identity. Nothing is normalised here, so badly scaled columns
// still show up in the checks of try_from.
apply::Matrix3 six_d_matrix(std::array<float, 3> a, std::array<float, 3> b) {
  const std::array<float, 3> c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return {a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]};
}

tl::expected<std::vector<double>, std::string> de_values(const json::Value& v) {
  const auto* items = v.as_array();
  if (items == nullptr) return tl::unexpected(json::invalid_type(json::found_text(v), "a sequence"));
  std::vector<double> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    double d = 0;
    if (!item.to_double(d)) return tl::unexpected(json::invalid_type(json::found_text(item), "f64"));
    out.push_back(d);
  }
  return out;
}

}  // namespace

apply::Matrix3 RotationLiteral::matrix() const {
  // Zero-filled and bounded by both sizes, so a default-constructed literal, whose value_ is
  // empty, does not read out of range.
  std::array<float, 6> p{};
  for (std::size_t i = 0; i < p.size() && i < value_.size(); ++i) p[i] = static_cast<float>(value_[i]);
  switch (encoding_) {
    case RotationEncoding::Rot6d: return six_d_matrix({p[0], p[1], p[2]}, {p[3], p[4], p[5]});
    // Here the values run along the rows of the two columns, so the columns are picked out with a
    // stride of two: [1, 0, 0, 1, 0, 0] gives (1,0,0) and (0,1,0). Rot6d writes the same rotation
    // as [1, 0, 0, 0, 1, 0].
    case RotationEncoding::Rot6dRowmajor: return six_d_matrix({p[0], p[2], p[4]}, {p[1], p[3], p[5]});
    // The span is cut to the encoding's width, so the padding zeros of p are not passed on.
    default: return apply::to_matrix(std::span<const float>(p.data(), width(encoding_)), encoding_);
  }
}

tl::expected<RotationLiteral, std::string> RotationLiteral::try_from(RotationLiteralWire wire) {
  const std::string encoding = korvex_base::quoted(wire_name(wire.encoding));
  // Comes first because matrix() would silently pad a short list with zeros and drop surplus
  // values.
  if (wire.value.size() != width(wire.encoding))
    return tl::unexpected(fmt::format("post_rotate: encoding {} needs {} values, got {}", encoding,
                                      width(wire.encoding), wire.value.size()));
  for (double v : wire.value)
    if (!std::isfinite(v))
      return tl::unexpected(fmt::format("post_rotate: value {} must be finite", korvex_base::float_text(v)));

  // Filled before the remaining checks because matrix() works on the members; on failure this
  // local object is simply discarded.
  RotationLiteral lit;
  lit.encoding_ = wire.encoding;
  lit.value_ = std::move(wire.value);
  const apply::Matrix3 m = lit.matrix();
  auto at = [&](int r, int c) { return static_cast<double>(m[static_cast<std::size_t>(r * 3 + c)]); };
  auto dot = [&](int i, int j) { return at(0, i) * at(0, j) + at(1, i) * at(1, j) + at(2, i) * at(2, j); };
  // The upper triangle of the columns' dot products minus the identity. The product is symmetric,
  // so the lower half would repeat these values.
  const std::array<double, 6> deviations{dot(0, 0) - 1, dot(0, 1), dot(0, 2), dot(1, 1) - 1, dot(1, 2), dot(2, 2) - 1};
  for (double d : deviations)
    if (!within_tolerance(d))
      return tl::unexpected(fmt::format("post_rotate: {} value {} is not a rotation (its columns are not orthonormal)",
                                        encoding, internal::values_text(lit.value_)));
  // Orthonormal columns still allow a determinant of -1: diag(1, 1, -1) passes all the dot
  // products and is refused only here. The 6D encodings get +1 by construction, as their third
  // column is a cross product.
  const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                     at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                     at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  if (!within_tolerance(det - 1))
    return tl::unexpected(
        fmt::format("post_rotate: {} value {} has determinant {} (a rotation has 1; a reflection is not supported)",
                    encoding, internal::values_text(lit.value_), korvex_base::float_text(det)));
  return lit;
}

tl::expected<RotationLiteralWire, std::string> de_rotation_literal_wire(const json::Value& v) {
  RotationLiteralWire wire;
  if (const auto* items = v.as_array()) {
    // The length is settled before either element is read, so a wrong count is reported even when
    // the encoding is also bad.
    if (items->size() < 2)
      return tl::unexpected(
          json::invalid_length(items->size(), json::struct_with_elements("RotationLiteralWire", 2)));
    if (items->size() > 2) return tl::unexpected(json::invalid_length(items->size(), "fewer elements in array"));
    auto e = de_rotation_encoding((*items)[0]);
    if (!e) return tl::unexpected(std::move(e.error()));
    auto values = de_values((*items)[1]);
    if (!values) return tl::unexpected(std::move(values.error()));
    return RotationLiteralWire{*e, std::move(*values)};
  }
  const auto* members = v.as_object();
  if (members == nullptr)
    return tl::unexpected(json::invalid_type(json::found_text(v), "struct RotationLiteralWire"));
  // The defaults of wire, QuatXyzw and an empty list, cannot show whether a key was given, so
  // presence is tracked apart.
  bool has_encoding = false;
  bool has_value = false;
  for (const json::Member& m : *members) {
    if (m.key == kLiteralFields[0]) {
      auto e = de_rotation_encoding(m.value);
      if (!e) return tl::unexpected(std::move(e.error()));
      wire.encoding = *e;
      has_encoding = true;
    } else if (m.key == kLiteralFields[1]) {
      auto values = de_values(m.value);
      if (!values) return tl::unexpected(std::move(values.error()));
      wire.value = std::move(*values);
      has_value = true;
    } else {
      // Members are handled in document order, so a bad value ahead of an unknown key is the one
      // reported.
      return tl::unexpected(json::unknown_field(m.key, kLiteralFields));
    }
  }
  // When both keys are absent, only the missing encoding is reported.
  if (!has_encoding) return tl::unexpected(json::missing_field("encoding"));
  if (!has_value) return tl::unexpected(json::missing_field("value"));
  return wire;
}

tl::expected<std::optional<RotationLiteral>, std::string> de_post_rotate(const json::Value& v) {
  if (v.is_null()) return std::optional<RotationLiteral>{};
  auto wire = de_rotation_literal_wire(v);
  if (!wire) return tl::unexpected(std::move(wire.error()));
  auto lit = RotationLiteral::try_from(std::move(*wire));
  if (!lit) return tl::unexpected(std::move(lit.error()));
  return std::optional<RotationLiteral>(std::move(*lit));
}

}  // namespace korvex_adapters::spec
