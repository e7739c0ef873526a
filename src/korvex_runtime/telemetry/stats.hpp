// The statistics a telemetry snapshot reports for one series, and the
// summary (mean and percentiles) computed from a series' retained samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_runtime::telemetry {

enum class Unit : std::uint8_t { Ms = 0, Bytes = 1, Count = 2 };

// "ms", "bytes", "count"
std::string_view unit_name(Unit unit);

struct TelemetryStat {
  std::string op;
  std::string component;
  std::string metric;
  Unit unit = Unit::Ms;
  std::uint64_t count = 0;  // every value offered, kept or not
  double avg = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;

  friend bool operator==(const TelemetryStat&, const TelemetryStat&) = default;
};

struct TelemetrySnapshot {
  std::vector<TelemetryStat> stats;
  bool cumulative = false;
};

struct Summary {
  double avg;
  double p50;
  double p95;
  double p99;
};

// None for no samples. The mean adds the samples in order; percentiles take
// the sample at ceil(q * (n - 1)) of a copy sorted in IEEE 754 total order
// (negative NaNs first, positive NaNs last, -0.0 before +0.0).
std::optional<Summary> summary(std::span<const double> samples);

}  // namespace korvex_runtime::telemetry
