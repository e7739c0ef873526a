/*
 * Turns finished remote operations into named measurements and keeps them per series. record_op
 * takes the lock once, converts durations to milliseconds and feeds Aggregator::record; snapshot
 * later reads the same map, and flush_window empties the window half of it. Aggregator itself does
 * no locking, so shared use goes through lock_agg.
 */
#include "korvex_runtime/telemetry/aggregator.hpp"

namespace korvex_runtime::telemetry {

void Aggregator::record(std::string_view op, std::string_view component, double value, std::string_view metric,
                        Unit unit) {
  // The lookup compares views, so the three strings are allocated only when a series is new. An
  // existing series keeps its first unit, whatever is passed later.
  auto it = series_.find(KeyView{op, component, metric});
  if (it == series_.end())
    it = series_.emplace(Key{std::string(op), std::string(component), std::string(metric)}, Series{{}, {}, unit})
             .first;
  it->second.window.offer(value);
  it->second.total.offer(value);
}

TelemetrySnapshot Aggregator::snapshot(bool cumulative) const {
  TelemetrySnapshot snap;
  snap.cumulative = cumulative;
  for (const auto& [key, series] : series_) {
    const Reservoir& r = cumulative ? series.total : series.window;
    auto s = summary(r.samples());
    // A flushed series stays in the map with an empty window, so it is left out of window
    // snapshots until a new value arrives.
    if (!s) continue;
    snap.stats.push_back(
        TelemetryStat{key.op, key.component, key.metric, series.unit, r.seen(), s->avg, s->p50, s->p95, s->p99});
  }
  return snap;
}

void Aggregator::flush_window() {
  for (auto& [key, series] : series_) series.window.clear();
}

double millis(korvex_base::Duration d) {
  // 1 s and 500000000 ns give (1 + 0.5) * 1000 = 1500.
  return (static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9) * 1000.0;
}

double millis_from_nanos(std::uint64_t ns) {
  return millis(korvex_base::Duration::from_nanos(ns));
}

void record_op(SharedAggregator& shared, std::string_view op, std::string_view component,
               korvex_base::Duration elapsed, const PhaseTimings& timings, std::uint64_t request_bytes,
               std::uint64_t response_bytes, std::optional<std::uint64_t> group_size) {
  const auto& p = timings.endpoint;
  auto agg = lock_agg(shared);
  auto put = [&](std::string_view metric, double value, Unit unit) { agg->record(op, component, value, metric, unit); };
  auto put_ns_if_set = [&](std::string_view metric, std::uint64_t ns) {
    // Zero means no sample here, so an absent phase does not pull the averages down. The optional
    // fields below differ: a zero that is present is recorded.
    if (ns != 0) put(metric, millis_from_nanos(ns), Unit::Ms);
  };

  put("rpc.total", millis(elapsed), Unit::Ms);
  if (timings.endpoint_total_ns) put("endpoint.total", millis_from_nanos(*timings.endpoint_total_ns), Unit::Ms);
  put_ns_if_set("endpoint.decode", p.decode_ns);
  put_ns_if_set("endpoint.user", p.user_ns);
  put_ns_if_set("endpoint.encode", p.encode_ns);
  put_ns_if_set("endpoint.queue", p.queue_ns);
  put_ns_if_set("predict.adapter", p.adapter_ns);
  if (p.lane_skew_ns) put("lane.skew", millis_from_nanos(*p.lane_skew_ns), Unit::Ms);
  if (p.in_flight != 0) put("predict.in_flight", static_cast<double>(p.in_flight), Unit::Count);
  if (p.held_episodes) put("held.episodes", static_cast<double>(*p.held_episodes), Unit::Count);
  if (p.held_state_bytes) put("held.bytes", static_cast<double>(*p.held_state_bytes), Unit::Bytes);
  put("request.bytes", static_cast<double>(request_bytes), Unit::Bytes);
  put("response.bytes", static_cast<double>(response_bytes), Unit::Bytes);
  if (group_size) put("group.size", static_cast<double>(*group_size), Unit::Count);
}

}  // namespace korvex_runtime::telemetry
