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

namespace korvex_spaces {
namespace {

__extension__ typedef __int128 i128;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPow53 = 9007199254740992.0;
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
  constexpr double kCap = 0x1p100;
  if (x >= kCap) return static_cast<i128>(1) << 100;
  if (x <= -kCap) return -(static_cast<i128>(1) << 100);
  return static_cast<i128>(x);
}

// A uniform integer in [lo, hi] after both ends are brought into the dtype's
// range, so the drawn value is stored unchanged: a uint64 range at or above
// 2^63 stays there, and bounds wider than the dtype never wrap around.
Scalar draw_int(korvex_base::ChaCha12& rng, DType dtype, i128 lo, i128 hi) {
  const IntLimits lim = int_limits(dtype);
  lo = std::clamp(lo, lim.min, lim.max);
  hi = std::clamp(hi, lim.min, lim.max);
  const auto span = static_cast<std::uint64_t>(hi - lo);
  const i128 v = lo + static_cast<i128>(rng.uniform_u64(0, span));
  return Scalar::Int(static_cast<std::int64_t>(static_cast<std::uint64_t>(v)));
}

SpaceError int_order_error(double low, double high) {
  return root_error(fmt::format("cannot sample integer Box element with low {} greater than high {}",
                                korvex_base::float_text(low), korvex_base::float_text(high)));
}

double unit_52(std::uint64_t w) { return static_cast<double>(w >> 12) * 0x1p-52; }
double unit_53(std::uint64_t w) { return static_cast<double>(w >> 11) * 0x1p-53; }

std::uint16_t f16_step(std::uint16_t bits, bool up) {
  const bool negative = (bits & 0x8000) != 0;
  const std::uint16_t magnitude = bits & 0x7FFF;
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
  if (dtype == DType::Float32) {
    float s = static_cast<float>(v);
    if (has_low && static_cast<double>(s) < low) s = std::nextafter(s, std::numeric_limits<float>::infinity());
    if (has_high && static_cast<double>(s) > high) s = std::nextafter(s, -std::numeric_limits<float>::infinity());
    return s;
  }
  if (dtype == DType::Float16) {
    std::uint16_t bits = korvex_base::f64_to_f16_bits(v);
    auto value = [&bits] { return static_cast<double>(korvex_base::f16_bits_to_f32(bits)); };
    if (has_low && value() < low) bits = f16_step(bits, true);
    if (has_high && value() > high) bits = f16_step(bits, false);
    return value();
  }
  return v;
}

tl::expected<Scalar, SpaceError> sample_int_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                   double high) {
  const IntLimits lim = int_limits(dtype);
  const double lo = is_finite(low) ? std::ceil(low) : lim.default_low;
  const double hi = is_finite(high) ? std::floor(high) : lim.default_high;
  if (lo > hi) return tl::unexpected(int_order_error(low, high));
  return draw_int(rng, dtype, whole_to_i128(lo), whole_to_i128(hi));
}

tl::expected<Scalar, SpaceError> sample_real_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                    double high) {
  double v = 0.0;
  if (is_finite(low) && is_finite(high)) {
    if (low > high) {
      return tl::unexpected(root_error(fmt::format("cannot sample Box element with low {} greater than high {}",
                                                   korvex_base::float_text(low), korvex_base::float_text(high))));
    }
    const double f = unit_52(rng.next_u64());
    const double width = high - low;
    // Bounds so far apart that their distance overflows are blended instead;
    // the clamp absorbs the last rounding step either way.
    v = is_finite(width) ? low + width * f : low * (1.0 - f) + high * f;
    v = std::clamp(v, low, high);
  } else {
    const double u = unit_53(rng.next_u64());
    if (is_finite(low)) {
      v = low - std::log(std::max(1.0 - u, kMinNormal));
    } else if (is_finite(high)) {
      v = high + std::log(std::max(1.0 - u, kMinNormal));
    } else {
      const double u1 = std::min(1.0, std::max(u, kMinNormal));
      const double u2 = unit_53(rng.next_u64());
      v = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
    }
  }
  if (dtype == DType::Bool) return Scalar::Bool(std::round(v) != 0.0);
  return Scalar::Float(fit_to_storage(v, dtype, low, high));
}

}  // namespace

std::optional<std::uint64_t> numel(std::span<const std::int64_t> shape) {
  std::uint64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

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

tl::expected<Scalar, SpaceError> sample_box_scalar(korvex_base::ChaCha12& rng, DType dtype, double low,
                                                   double high) {
  if (is_integer(dtype)) return sample_int_scalar(rng, dtype, low, high);
  return sample_real_scalar(rng, dtype, low, high);
}

}  // namespace korvex_spaces
