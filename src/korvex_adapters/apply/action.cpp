/*
 * Turns a model action into the environment's float32 vector. transform_action flattens the value,
 * checks its width against the plan, then builds the segments in plan order and appends them, so
 * that order fixes the output positions. Within a segment the steps run as rotation, range map,
 * model side, environment side, binarise, clip, and swapping them changes the numbers. The first
 * error ends the call with no partial result.
 */
#include "korvex_adapters/apply/action.hpp"

#include <cstring>

#include <fmt/format.h>

#include "korvex_adapters/apply/geometry.hpp"
#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_base/float_text.hpp"

namespace korvex_adapters::apply {

namespace {

float f32(double v) { return static_cast<float>(v); }

// Clamps every element to the range; NaN stays NaN. A reversed range has no
// defined clamp, so it is refused before any element is touched.
tl::expected<void, std::string> clip_all(std::span<float> xs, const Range& range) {
  const float lo = f32(range.min);
  const float hi = f32(range.max);
  // Written as a negation so that a NaN bound, for which every ordering test is false, is refused
  // as well.
  if (!(lo <= hi))
    return tl::unexpected(fmt::format("action clip ({}, {}) has its lower end above its upper end",
                                      korvex_base::float_text(range.min), korvex_base::float_text(range.max)));
  for (float& x : xs) x = x < lo ? lo : (x > hi ? hi : x);
  return {};
}

tl::expected<void, std::string> range_map(std::vector<float>& xs, const Range& from, const Range& to) {
  const float lo_m = f32(from.min);
  const float width_m = f32(from.max) - lo_m;
  // Tested after narrowing, so two different doubles that round to the same float are refused too,
  // before the division below.
  if (width_m == 0.0F) return tl::unexpected(std::string("source range for an affine map has zero width"));
  const float lo_e = f32(to.min);
  const float width_e = f32(to.max) - lo_e;
  // From [0, 1] to [-1, 1], 0.25 becomes 0.25 * 2 - 1 = -0.5. Nothing is clamped: 1.5 becomes 2.
  for (float& x : xs) x = ((x - lo_m) / width_m) * width_e + lo_e;
  return {};
}

// Scale, then negation, then threshold: the order both sides share.
void side(std::vector<float>& xs, const std::optional<double>& scale, bool invert,
          const std::optional<double>& threshold) {
  if (scale) {
    const float s = f32(*scale);
    for (float& x : xs) x *= s;
  }
  if (invert)
    for (float& x : xs) x = -x;
  // Subtracting moves the cut to zero, where binarise() tests the sign. The threshold is therefore
  // in scaled, negated units.
  if (threshold) {
    const float t = f32(*threshold);
    for (float& x : xs) x -= t;
  }
}

void binarise(std::vector<float>& xs, bool thresholded) {
  for (float& x : xs) {
    // NaN must be caught first: it fails both comparisons below, and with a threshold it would end
    // up as 1.
    if (x != x) {
      x = -1.0F;
    } else if (x < 0.0F) {
      x = -1.0F;
    } else if (x > 0.0F || thresholded) {
      x = 1.0F;
    }  // an unthresholded zero keeps its value and sign
  }
}

tl::expected<std::vector<float>, std::string> segment_values(const ActionSegment& seg,
                                                             const std::vector<float>& values) {
  // A filled segment reads no input and skips the steps below, its own clip included; the
  // plan-wide clip still reaches it.
  if (seg.fill) return std::vector<float>(seg.fill->width, f32(seg.fill->value));
  if (seg.start > seg.end || seg.end > values.size())
    return tl::unexpected(fmt::format("action segment [{}, {}) lies outside the {}-dim model action", seg.start,
                                      seg.end, values.size()));
  std::vector<float> x(values.begin() + seg.start, values.begin() + seg.end);
  // Conversion can change the length, for example from 4 quaternion values to 3 axis-angle values,
  // so the output may be narrower or wider than end - start.
  if (seg.model_encoding && seg.env_encoding && *seg.model_encoding != *seg.env_encoding) {
    auto converted = convert_rotation(x, *seg.model_encoding, *seg.env_encoding);
    if (!converted) return tl::unexpected(std::move(converted.error()));
    x = std::move(*converted);
  }
  if (seg.model_range && seg.env_range)
    if (auto mapped = range_map(x, *seg.model_range, *seg.env_range); !mapped)
      return tl::unexpected(std::move(mapped.error()));
  side(x, seg.model_scale, seg.model_invert, seg.model_threshold);
  side(x, seg.env_scale, seg.env_invert, seg.env_threshold);
  // With an environment threshold, a value exactly on it counts as 1; a model threshold alone does
  // not have that effect.
  if (seg.binary) binarise(x, seg.env_threshold.has_value());
  if (seg.clip)
    if (auto clipped = clip_all(x, *seg.clip); !clipped) return tl::unexpected(std::move(clipped.error()));
  return x;
}

}  // namespace

tl::expected<Tensor, std::string> transform_action(const ActionPlan& plan, const Value& action) {
  auto values = numeric_vector(action);
  if (!values) return tl::unexpected(std::move(values.error()));
  if (values->size() != plan.model_width)
    return tl::unexpected(
        fmt::format("expected {}-dim model action, got shape ({},)", plan.model_width, values->size()));

  std::vector<float> out;
  for (const auto& seg : plan.segments) {
    auto part = segment_values(seg, *values);
    if (!part) return tl::unexpected(std::move(part.error()));
    out.insert(out.end(), part->begin(), part->end());
  }
  if (plan.clip)
    if (auto clipped = clip_all(out, *plan.clip); !clipped) return tl::unexpected(std::move(clipped.error()));

  const auto n = static_cast<std::int64_t>(out.size());
  std::vector<std::uint8_t> bytes(out.size() * sizeof(float));
  // An empty vector may hand out a null pointer, which memcpy does not allow even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), out.data(), bytes.size());
  auto tensor = Tensor::from_vec(std::move(bytes), {n}, korvex_spaces::DType::Float32);
  if (!tensor) return tl::unexpected(korvex_spaces::to_string(tensor.error()));
  return std::move(*tensor);
}

}  // namespace korvex_adapters::apply
