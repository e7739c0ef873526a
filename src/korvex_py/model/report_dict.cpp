/*
 * Copies a finished run's report into plain Python objects, so the caller gets only dicts, lists
 * and scalars. The two run-wide averages are looked up first, then one pass builds the episode
 * list and a second the telemetry list. Optional fields go through small helpers that turn a
 * missing value into None.
 */
#include "korvex_py/model/report_dict.hpp"

#include <optional>
#include <string_view>

#include <nanobind/stl/string.h>

#include "korvex_runtime/telemetry/stats.hpp"

namespace korvex_py {

namespace {

using korvex_runtime::telemetry::TelemetryStat;

// The first match in report order wins, and a missing series gives the same 0.0 as one that
// averages zero.
double series_avg(const korvex_runtime::RuntimeReport& report, std::string_view op) {
  for (const TelemetryStat& stat : report.telemetry) {
    if (stat.op == op && stat.metric == "rpc.total") return stat.avg;
  }
  return 0.0;
}

// Tests presence, not the value: a seed of 0 stays 0, and only an empty optional becomes None.
template <typename T>
nb::object optional_int(const std::optional<T>& value) {
  return value ? nb::object(nb::int_(*value)) : nb::none();
}

// Keeps three states apart: True, False and None for no verdict.
nb::object optional_bool(const std::optional<bool>& value) {
  return value ? nb::object(nb::bool_(*value)) : nb::none();
}

}  // namespace

nb::dict report_to_py(const korvex_runtime::RuntimeReport& report) {
  const double predict_ms = series_avg(report, "model.predict");
  const double step_ms = series_avg(report, "env.step");

  nb::list episodes;
  for (const auto& e : report.episodes) {
    nb::dict d;
    d["index"] = nb::int_(e.index);
    d["env_index"] = nb::int_(e.env_index);
    d["seed"] = optional_int(e.seed);
    d["trial"] = optional_int(e.trial);
    d["steps"] = nb::int_(e.steps);
    d["reward"] = nb::float_(e.reward);
    d["terminated"] = nb::bool_(e.terminated);
    d["truncated"] = nb::bool_(e.truncated);
    d["success"] = optional_bool(e.success);
    // Milliseconds to fractional seconds: 1500 becomes 1.5.
    d["duration_s"] = nb::float_(static_cast<double>(e.duration_ms) / 1000.0);
    d["predict_ms"] = nb::float_(predict_ms);
    d["step_ms"] = nb::float_(step_ms);
    episodes.append(d);
  }

  nb::list telemetry;
  for (const TelemetryStat& stat : report.telemetry) {
    nb::dict d;
    // Passes the length explicitly, so the text need not end in a null byte.
    d["op"] = nb::str(stat.op.data(), stat.op.size());
    d["component"] = nb::str(stat.component.data(), stat.component.size());
    d["metric"] = nb::str(stat.metric.data(), stat.metric.size());
    const std::string_view unit = korvex_runtime::telemetry::unit_name(stat.unit);
    d["unit"] = nb::str(unit.data(), unit.size());
    d["count"] = nb::int_(stat.count);
    d["avg"] = nb::float_(stat.avg);
    d["p50"] = nb::float_(stat.p50);
    d["p95"] = nb::float_(stat.p95);
    d["p99"] = nb::float_(stat.p99);
    telemetry.append(d);
  }

  nb::dict out;
  out["episodes"] = episodes;
  out["telemetry"] = telemetry;
  return out;
}

}  // namespace korvex_py
