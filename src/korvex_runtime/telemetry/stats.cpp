/*
 * Reduces samples to a mean and three percentiles, and names the units. summary sorts a copy by
 * total_order_key and picks elements through percentile_index.
 */
#include "korvex_runtime/telemetry/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvex_runtime::telemetry {

namespace {

// Maps a double to an integer whose signed order is the IEEE 754 total order.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // For a negative value the shifts give a mask of 63 ones, which flips all but the sign bit, so
  // larger magnitudes get smaller keys.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::size_t percentile_index(double q, std::size_t n) {
  // Needs n > 0, which summary ensures. For q = 0.95 and n = 10, 8.55 rounds up to index 9.
  double at = std::ceil(q * static_cast<double>(n - 1));
  if (!(at > 0.0)) return 0;
  if (at >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(at);
}

}  // namespace

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::Ms:
      return "ms";
    case Unit::Bytes:
      return "bytes";
    case Unit::Count:
      return "count";
  }
  return "ms";
}

std::optional<Summary> summary(std::span<const double> samples) {
  if (samples.empty()) return std::nullopt;
  const std::size_t n = samples.size();
  // Starting from -0.0 keeps the sign when every sample is -0.0.
  double sum = -0.0;
  for (double v : samples) sum += v;

  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  auto at = [&](double q) { return sorted[std::min(percentile_index(q, n), n - 1)]; };
  return Summary{sum / static_cast<double>(n), at(0.5), at(0.95), at(0.99)};
}

}  // namespace korvex_runtime::telemetry
