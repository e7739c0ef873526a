/*
 * Draws a random value by visiting the spec's kind, with composites recursing through sample_with
 * on the same generator. A Box first has its bounds expanded to one f64 pair per element, then
 * each element is drawn as a Scalar and encoded into a byte buffer that becomes the tensor.
 * Integer elements go through 128-bit ranges and may take exact typed bounds in place of the f64
 * ones; the others go through sample_real_scalar. The order and number of generator calls are part
 * of the result: adding, dropping or moving one changes the values that a given generator state
 * yields.
 */
#include "korvex_spaces/sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "korvex_base/f16.hpp"
#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"

namespace korvex_spaces {
namespace {

// 128 bits hold both negative int64 values and uint64 values from 2^63 up, so one signed type
// serves every integer dtype. `__extension__` keeps pedantic builds from warning about the
// non-standard type.
__extension__ typedef __int128 i128;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Up to this magnitude an f64 represents each whole number exactly; it limits the default range of
// the 64-bit dtypes.
constexpr double kTwoPow53 = 9007199254740992.0;
// Floor for the arguments of std::log, which would give minus infinity at 0.
constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kTwoPi = 6.283185307179586;

SpaceError root_error(std::string message) { return SpaceError::invalid(std::string(kRootPath), std::move(message)); }

bool is_finite(double x) { return std::isfinite(x); }

// The dtype's own integer range and the range drawn from when a side is not
// bounded.
struct IntLimits {
  i128 min;
  i128 max;
  double default_low;
  double default_high;
};

// For dtypes up to 32 bits the default range equals the full range. The 64-bit ones keep their
// full min and max for clamping but default to 2^53, and int64 is served by the default branch.
IntLimits int_limits(DType dtype) {
  switch (dtype) {
    case DType::Uint8: return {0, 255, 0.0, 255.0};
    case DType::Uint16: return {0, 65535, 0.0, 65535.0};
    case DType::Uint32: return {0, 4294967295LL, 0.0, 4294967295.0};
    case DType::Uint64:
      return {0, static_cast<i128>(std::numeric_limits<std::uint64_t>::max()), 0.0, kTwoPow53};
    case DType::Int8: return {-128, 127, -128.0, 127.0};
    case DType::Int16: return {-32768, 32767, -32768.0, 32767.0};
    case DType::Int32: return {-2147483648LL, 2147483647LL, -2147483648.0, 2147483647.0};
    default:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), -kTwoPow53,
              kTwoPow53};
  }
}

// A whole, finite f64 as an integer wide enough for every dtype's range;
// magnitudes far beyond 64 bits are capped (they are clamped afterwards).
i128 whole_to_i128(double x) {
  // Converting an f64 outside the i128 range is undefined behaviour, and finite f64 values reach
  // about 1.8e308. 2^100 fits i128 and still lies far outside every dtype, so the later clamp
  // gives the same result.
  constexpr double kCap = 0x1p100;
  if (x >= kCap) return static_cast<i128>(1) << 100;
  if (x <= -kCap) return -(static_cast<i128>(1) << 100);
  return static_cast<i128>(x);
}

// A uniform integer in [lo, hi] after both ends are brought into the dtype's
// range, so the drawn value is stored unchanged: a uint64 range at or above
// 2^63 stays there, and bounds wider than the dtype never wrap around.
Scalar draw_int(korvex_base::ChaCha12& rng, DType dtype, i128 lo, i128 hi) {
  // Expects lo <= hi; clamping both ends keeps that order. For uint8 the range -5..300 becomes
  // 0..255.
  const IntLimits lim = int_limits(dtype);
  lo = std::clamp(lo, lim.min, lim.max);
  hi = std::clamp(hi, lim.min, lim.max);
  // The widest range, all of int64 or uint64, has a span of 2^64 - 1, which just fits.
  const auto span = static_cast<std::uint64_t>(hi - lo);
  const i128 v = lo + static_cast<i128>(rng.uniform_u64(0, span));
  // Going through uint64 keeps the low 64 bits: a uint64 draw of 2^63 + 5 is carried as a negative
  // int64 with the same bits, which encode_one writes back unchanged.
  return Scalar::Int(static_cast<std::int64_t>(static_cast<std::uint64_t>(v)));
}

SpaceError int_order_error(double low, double high) {
  return root_error(fmt::format("cannot sample integer Box element with low {} greater than high {}",
                                korvex_base::float_text(low), korvex_base::float_text(high)));
}

// The top 52 or 53 bits scaled into [0, 1). The result stays below 1: the largest unit_53 value is
// 1 - 2^-53, so 1 - u is at least 2^-53.
double unit_52(std::uint64_t w) { return static_cast<double>(w >> 12) * 0x1p-52; }
double unit_53(std::uint64_t w) { return static_cast<double>(w >> 11) * 0x1p-53; }

// Moves a half-precision bit pattern to its neighbour. The format is sign and magnitude, so adding
// 1 to the bits moves away from zero and subtracting 1 moves towards it: 0x3C00 (1.0) stepped down
// is 0x3BFF, and 0xBC00 (-1.0) stepped up is 0xBBFF.
std::uint16_t f16_step(std::uint16_t bits, bool up) {
  const bool negative = (bits & 0x8000) != 0;
  const std::uint16_t magnitude = bits & 0x7FFF;
  // Both zeros step straight to the smallest subnormal of the wanted sign; subtracting 1 from
  // 0x0000 would wrap to 0xFFFF.
  if (magnitude == 0) return up ? 0x0001 : 0x8001;
  if (negative == up) return static_cast<std::uint16_t>(bits - 1);
  return static_cast<std::uint16_t>(bits + 1);
}

// The element as its float32 or float16 storage will hold it, moved by one
// step of that precision when the rounding crossed a finite bound. Other
// dtypes store the f64 as it is.
double fit_to_storage(double v, DType dtype, double low, double high) {
  const bool has_low = is_finite(low);
  const bool has_high = is_finite(high);
  // With high 0.1, a draw of 0.1 narrows to about 0.1000000015, which is above the bound, so it
  // steps down to about 0.0999999940.
  if (dtype == DType::Float32) {
    float s = static_cast<float>(v);
    if (has_low && static_cast<double>(s) < low) s = std::nextafter(s, std::numeric_limits<float>::infinity());
    if (has_high && static_cast<double>(s) > high) s = std::nextafter(s, -std::numeric_limits<float>::infinity());
    return s;
  }
  if (dtype == DType::Float16) {
    std::uint16_t bits = korvex_base::f64_to_f16_bits(v);
    // Captures `bits` by reference, so the check against `high` and the returned value see a step
    // made for `low`.
    auto value = [&bits] { return static_cast<double>(korvex_base::f16_bits_to_f32(bits)); };
    if (has_low && value() < low) bits = f16_step(bits, true);
    if (has_high && value() > high) bits = f16_step(bits, false);
    return value();
  }
  return v;
}

// Declared ahead because sample_box calls it before its definition.
tl::expected<Scalar, SpaceError> sample_real_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                    double high);

struct IntRange {
  i128 lo;
  i128 hi;
};

// The whole numbers between two f64 bounds, a side without a finite bound
// taking the dtype's default.
tl::expected<IntRange, SpaceError> int_range(DType dtype, double low, double high) {
  // Bounds round inwards, so 0.5..3.7 gives 1..3. NaN counts as unbounded, like the infinities,
  // because is_finite rejects both.
  const IntLimits lim = int_limits(dtype);
  const double lo = is_finite(low) ? std::ceil(low) : lim.default_low;
  const double hi = is_finite(high) ? std::floor(high) : lim.default_high;
  if (lo > hi) return tl::unexpected(int_order_error(low, high));
  return IntRange{whole_to_i128(lo), whole_to_i128(hi)};
}

// Draws from the f64 bounds alone; sample_box does the same steps itself so that it can put exact
// typed bounds in between.
tl::expected<Scalar, SpaceError> sample_int_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                   double high) {
  auto range = int_range(dtype, low, high);
  if (!range) return tl::unexpected(std::move(range.error()));
  return draw_int(rng, dtype, range->lo, range->hi);
}

// Typed bounds of an integer Box read exactly: their f64 forms round 64-bit
// values beyond 2^53 and could move a bound past the admitted set. A side
// whose bytes do not decode is absent and falls back to the f64 path.
class ExactIntSide {
 public:
  ExactIntSide() = default;
  ExactIntSide(ByteSpan bytes, DType dtype, bool per_element)
      : bytes_(bytes), dtype_(dtype), per_element_(per_element), step_(element_size(dtype)) {}

  // Expects `i` below the element count that exact_side checked, as nothing is checked here. A
  // uniform side ignores `i` and reads the first element.
  std::optional<i128> at(std::size_t i) const {
    if (step_ == 0) return std::nullopt;
    const std::uint8_t* p = bytes_.data() + (per_element_ ? i * step_ : 0);
    const std::int64_t v = decode_one(p, dtype_).as_int();
    // decode_one carries uint64 as an int64 bit pattern; without this step a bound of 2^63 or more
    // would turn negative.
    if (dtype_ == DType::Uint64) return static_cast<i128>(static_cast<std::uint64_t>(v));
    return static_cast<i128>(v);
  }

 private:
  ByteSpan bytes_;
  DType dtype_ = DType::Unspecified;
  bool per_element_ = false;
  std::size_t step_ = 0;  // 0: the side is absent
};

// A per-element side needs exactly n elements, so int32 with n = 3 takes 12 bytes; a uniform side
// needs at least one. Anything else yields the absent side, whose `at` returns nullopt.
ExactIntSide exact_side(ByteSpan bytes, DType dtype, std::size_t n, bool per_element) {
  const std::size_t size = element_size(dtype);
  if (!is_integer(dtype) || size == 0 || bytes.size() % size != 0) return {};
  const std::size_t count = bytes.size() / size;
  if (per_element ? count != n : count == 0) return {};
  return ExactIntSide(bytes, dtype, per_element);
}

struct ExactIntBounds {
  ExactIntSide low;
  ExactIntSide high;
};

// Only the typed forms carry bytes to read exactly. Each side is judged by itself, so one may be
// exact while the other falls back.
ExactIntBounds exact_int_bounds(const std::optional<BoxBounds>& bounds, std::size_t n, DType dtype) {
  if (!bounds || !is_integer(dtype)) return {};
  if (const auto* b = std::get_if<BoxBounds::TypedUniform>(&bounds->form))
    return {exact_side(b->low, dtype, n, false), exact_side(b->high, dtype, n, false)};
  if (const auto* b = std::get_if<BoxBounds::TypedElementwise>(&bounds->form))
    return {exact_side(b->low, dtype, n, true), exact_side(b->high, dtype, n, true)};
  return {};
}

SpaceError tensor_error(const TensorError& e) { return root_error(to_string(e)); }

tl::expected<SpaceValue, SpaceError> sample_box(const SpaceSpec& spec, const BoxSpec& box,
                                                korvex_base::ChaCha12& rng) {
  // An unspecified dtype is stored as float32, while the bounds and the draws below still go by
  // spec.dtype.
  const DType storage_dtype = spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype;
  const auto count = numel(spec.shape);
  std::uint64_t total_bytes = 0;
  // The count, the byte size and the container limit are checked before the narrowing to size_t
  // and the reserve below, both of which rely on them.
  if (!count || __builtin_mul_overflow(*count, element_size(storage_dtype), &total_bytes) ||
      total_bytes > Bytes().max_size()) {
    // The tensor constructor names the fault (a negative extent or the size
    // overflow) before anything is drawn.
    auto refused = Tensor::from_slice({}, spec.shape, storage_dtype);
    return tl::unexpected(tensor_error(refused ? TensorError{TensorError::Overflow{}} : refused.error()));
  }
  const auto n = static_cast<std::size_t>(*count);
  // A shape with a zero extent still gets bounds for one element, but the loop then draws nothing
  // and the tensor is empty.
  const SampleBounds f64_bounds = box_bounds(box.bounds, std::max<std::size_t>(n, 1), spec.dtype);
  const ExactIntBounds exact = exact_int_bounds(box.bounds, std::max<std::size_t>(n, 1), spec.dtype);

  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(total_bytes));
  for (std::size_t i = 0; i < n; ++i) {
    const double low = f64_bounds.lows[i], high = f64_bounds.highs[i];
    tl::expected<Scalar, SpaceError> element;
    if (is_integer(spec.dtype)) {
      auto range = int_range(spec.dtype, low, high);
      if (!range) return tl::unexpected(std::move(range.error()));
      // The exact ends replace the rounded ones only after int_range has accepted the f64 pair.
      if (auto lo = exact.low.at(i)) range->lo = *lo;
      if (auto hi = exact.high.at(i)) range->hi = *hi;
      // Checked again because exact bounds can be crossed where their f64 forms are equal: low
      // 2^53 + 1 and high 2^53 both round to 2^53.
      if (range->lo > range->hi) return tl::unexpected(int_order_error(low, high));
      element = draw_int(rng, spec.dtype, range->lo, range->hi);
    } else {
      element = sample_real_scalar(rng, spec.dtype, low, high);
      if (!element) return tl::unexpected(std::move(element.error()));
    }
    encode_one(bytes, *element, storage_dtype);
  }
  auto tensor = Tensor::from_slice(bytes, spec.shape, storage_dtype);
  if (!tensor) return tl::unexpected(tensor_error(tensor.error()));
  return SpaceValue::tensor(std::move(*tensor));
}

// The default alphabet of a Text space without a charset.
constexpr std::string_view kDefaultAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?";

// The characters of a charset as byte ranges. Bytes that are not UTF-8 each
// stand for U+FFFD, so a drawn text is always valid UTF-8.
std::vector<std::string_view> charset_characters(std::string_view charset) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < charset.size()) {
    const std::string_view rest = charset.substr(i);
    // Each round takes the valid prefix of what is left, then one invalid stretch, and validates
    // again behind it.
    const auto valid = korvex_base::validate_utf8(rest);
    const std::size_t good = valid ? rest.size() : valid.error().valid_up_to;
    std::size_t j = 0;
    while (j < good) {
      const std::size_t start = j;
      korvex_base::next_code_point(rest, j);
      out.push_back(rest.substr(start, j - start));
    }
    i += good;
    if (!valid) {
      out.push_back(kReplacement);
      // Without an error length the sequence is cut off by the end of the charset, so all
      // remaining bytes are consumed as one replacement.
      i += valid.error().error_len.value_or(static_cast<std::uint8_t>(rest.size() - good));
    }
  }
  return out;
}

tl::expected<SpaceValue, SpaceError> sample_text(const TextSpec& text, korvex_base::ChaCha12& rng) {
  const std::vector<std::string_view> candidates =
      charset_characters(text.charset.empty() ? kDefaultAlphabet : std::string_view(text.charset));
  // The length counts characters, not bytes. When the minimum is not below the maximum, the
  // minimum is used and no length is drawn from the generator; a length of zero or less gives an
  // empty text.
  const std::int64_t length =
      text.min_length < text.max_length ? rng.uniform_i64(text.min_length, text.max_length) : text.min_length;
  std::string out;
  for (std::int64_t k = 0; k < length; ++k) out.append(candidates[rng.below(candidates.size())]);
  return SpaceValue::text(std::move(out));
}

tl::expected<SpaceValue, SpaceError> sample_multi_binary(const SpaceSpec& spec, korvex_base::ChaCha12& rng) {
  const auto count = numel(spec.shape);
  if (!count || *count > Bytes().max_size())
    return tl::unexpected(root_error("MultiBinary shape has an invalid or too-large dimension"));
  Bytes bits(static_cast<std::size_t>(*count));
  // Each element uses one 32-bit draw and keeps its top bit, 0 or 1.
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng.next_u32() >> 31);
  return SpaceValue::multi_binary(std::move(bits));
}

tl::expected<SpaceValue, SpaceError> sample_multi_discrete(const MultiDiscreteSpec& md, korvex_base::ChaCha12& rng) {
  std::vector<std::int64_t> values;
  values.reserve(md.nvec.size());
  for (std::int64_t n : md.nvec) {
    // Refused before the cast to unsigned, where a negative size would become a huge bound.
    if (n <= 0) return tl::unexpected(root_error("cannot sample MultiDiscrete space with a non-positive dimension"));
    values.push_back(static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(n))));
  }
  return SpaceValue::multi_discrete(std::move(values));
}

// The bounds choose the distribution and the number of draws: one 64-bit word when at least one
// side is finite, two when neither is.
tl::expected<Scalar, SpaceError> sample_real_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                    double high) {
  double v = 0.0;
  if (is_finite(low) && is_finite(high)) {
    if (low > high) {
      return tl::unexpected(root_error(fmt::format("cannot sample Box element with low {} greater than high {}",
                                                   korvex_base::float_text(low), korvex_base::float_text(high))));
    }
    const double f = unit_52(rng.next_u64());
    // For -1e308..1e308 the width overflows to infinity, and the blended form gives 0 at f = 0.5.
    const double width = high - low;
    // Bounds so far apart that their distance overflows are blended instead;
    // the clamp absorbs the last rounding step either way.
    v = is_finite(width) ? low + width * f : low * (1.0 - f) + high * f;
    v = std::clamp(v, low, high);
  } else {
    const double u = unit_53(rng.next_u64());
    if (is_finite(low)) {
      // 1 - u lies between 2^-53 and 1, so the logarithm is finite and at most 0, and the result
      // is between `low` and about `low` + 36.7. The case with only a high bound mirrors it.
      v = low - std::log(std::max(1.0 - u, kMinNormal));
    } else if (is_finite(high)) {
      v = high + std::log(std::max(1.0 - u, kMinNormal));
    } else {
      // Box-Muller transform. Here u itself goes into the logarithm and can be 0, so the floor
      // matters; it limits the magnitude of the result to about 37.6.
      const double u1 = std::min(1.0, std::max(u, kMinNormal));
      const double u2 = unit_53(rng.next_u64());
      v = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
    }
  }
  // With bounds 0..1 a draw from 0.5 up becomes true.
  if (dtype == DType::Bool) return Scalar::Bool(std::round(v) != 0.0);
  return Scalar::Float(fit_to_storage(v, dtype, low, high));
}

}  // namespace

// Gives both vectors n entries whatever form the bounds have, so that sample_box can index them
// without a check.
SampleBounds box_bounds(const std::optional<BoxBounds>& bounds, std::size_t n, DType dtype) {
  SampleBounds out;
  auto uniform = [&](double low, double high) {
    out.lows.assign(n, low);
    out.highs.assign(n, high);
  };
  if (!bounds) {
    uniform(-kInf, kInf);
    return out;
  }
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BoxBounds::Unbounded>) {
          uniform(-kInf, kInf);
        } else if constexpr (std::is_same_v<B, BoxBounds::Uniform>) {
          uniform(b.low, b.high);
        } else if constexpr (std::is_same_v<B, BoxBounds::Elementwise>) {
          // Each side is tested alone: a low vector of the wrong length becomes unbounded while a
          // matching high vector still applies.
          out.lows = b.low.size() == n ? b.low : std::vector<double>(n, -kInf);
          out.highs = b.high.size() == n ? b.high : std::vector<double>(n, kInf);
        } else if constexpr (std::is_same_v<B, BoxBounds::TypedUniform>) {
          uniform(decode_typed_one(b.low, dtype).value_or(-kInf), decode_typed_one(b.high, dtype).value_or(kInf));
        } else {
          out.lows = decode_typed_many(b.low, dtype, n, -kInf);
          out.highs = decode_typed_many(b.high, dtype, n, kInf);
        }
      },
      bounds->form);
  return out;
}

tl::expected<SpaceValue, SpaceError> sample_with(const SpaceSpec& spec, korvex_base::ChaCha12& rng) {
  if (!spec.kind) return tl::unexpected(root_error("space spec is missing"));
  return std::visit(
      [&](const auto& k) -> tl::expected<SpaceValue, SpaceError> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, BoxSpec>) {
          return sample_box(spec, k, rng);
        } else if constexpr (std::is_same_v<K, DiscreteSpec>) {
          // Checked before the cast to unsigned below. With start -3 and n 5 the offsets 0..4 give
          // -3..1, the sum wrapping through 2^64 to reach the values from 0 up.
          if (k.n < 1) return tl::unexpected(root_error(fmt::format("cannot sample Discrete space with n={}", k.n)));
          // Unsigned arithmetic: start + n may pass the i64 maximum even
          // though start + n - 1 does not.
          const std::uint64_t offset = rng.below(static_cast<std::uint64_t>(k.n));
          return SpaceValue::discrete(static_cast<std::int64_t>(static_cast<std::uint64_t>(k.start) + offset));
        } else if constexpr (std::is_same_v<K, MultiBinarySpec>) {
          return sample_multi_binary(spec, rng);
        } else if constexpr (std::is_same_v<K, MultiDiscreteSpec>) {
          return sample_multi_discrete(k, rng);
        } else if constexpr (std::is_same_v<K, TextSpec>) {
          return sample_text(k, rng);
        } else if constexpr (std::is_same_v<K, DictSpec>) {
          ValueMap entries;
          // The shorter of the two lists sets the count, so neither index runs past its end.
          const std::size_t n = std::min(k.keys.size(), k.spaces.size());
          for (std::size_t i = 0; i < n; ++i) {
            auto v = sample_with(k.spaces[i], rng);
            if (!v) return tl::unexpected(std::move(v.error()));
            // A repeated key keeps the later value, though the earlier one has already used its
            // draws.
            entries.insert_or_assign(k.keys[i], std::move(*v));
          }
          return SpaceValue::dict(std::move(entries));
        } else {
          ValueList items;
          items.reserve(k.spaces.size());
          for (const SpaceSpec& item : k.spaces) {
            auto v = sample_with(item, rng);
            if (!v) return tl::unexpected(std::move(v.error()));
            items.push_back(std::move(*v));
          }
          return SpaceValue::tuple(std::move(items));
        }
      },
      spec.kind->value);
}

// Works from f64 bounds only, so 64-bit integer bounds beyond 2^53 are as exact as the f64 passed
// in.
tl::expected<Scalar, SpaceError> sample_box_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                   double high) {
  if (is_integer(dtype)) return sample_int_scalar(rng, dtype, low, high);
  return sample_real_scalar(rng, dtype, low, high);
}

}  // namespace korvex_spaces
