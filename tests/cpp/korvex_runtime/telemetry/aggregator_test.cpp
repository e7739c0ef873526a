/*
 * Records measurements into an Aggregator and reads them back as snapshots, where snapshot(true)
 * gives running totals and snapshot(false) the current window. flush_window() empties the window
 * and leaves the totals alone. record_op() sits on top: it turns one finished call into several
 * series, converting durations to milliseconds.
 */
#include "korvex_runtime/telemetry/aggregator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex_runtime::telemetry {
namespace {

using korvex_base::Duration;

// Returns a pointer into snap.stats, so the snapshot must outlive it, or null if no series has
// that metric. Op and component are ignored, which is enough where a snapshot holds a single op.
// Callers here dereference the result directly, so ask only for metrics that were recorded.
const TelemetryStat* find(const TelemetrySnapshot& snap, std::string_view metric) {
  for (const auto& s : snap.stats)
    if (s.metric == metric) return &s;
  return nullptr;
}

TEST(Aggregator, EqualStreamsKeepEqualSamples) {
  Aggregator a;
  Aggregator b;
  // 10000 values are more than the 8192 a Reservoir keeps, yet count must still report all of
  // them.
  for (int v = 1; v <= 10000; ++v) {
    a.record("env.step", "env", v, "rpc.total", Unit::Ms);
    b.record("env.step", "env", v, "rpc.total", Unit::Ms);
  }
  auto sa = a.snapshot(true);
  auto sb = b.snapshot(true);
  ASSERT_EQ(sa.stats.size(), 1u);
  EXPECT_TRUE(sa.cumulative);
  EXPECT_EQ(sa.stats, sb.stats);
  EXPECT_EQ(sa.stats[0].count, 10000u);
}

// The records arrive out of order on purpose: the snapshot sorts by op first and metric second, so
// both env.reset series precede env.step.
TEST(Aggregator, ListsSeriesInKeyOrder) {
  Aggregator agg;
  agg.record("env.step", "env", 1, "endpoint.decode", Unit::Ms);
  agg.record("env.reset", "env", 1, "rpc.total", Unit::Ms);
  agg.record("env.reset", "env", 1, "endpoint.decode", Unit::Ms);
  auto snap = agg.snapshot(false);
  ASSERT_EQ(snap.stats.size(), 3u);
  EXPECT_EQ(snap.stats[0].op + "/" + snap.stats[0].metric, "env.reset/endpoint.decode");
  EXPECT_EQ(snap.stats[1].op + "/" + snap.stats[1].metric, "env.reset/rpc.total");
  EXPECT_EQ(snap.stats[2].op + "/" + snap.stats[2].metric, "env.step/endpoint.decode");
}

TEST(Aggregator, FlushedWindowsDropOutWhileTotalsStay) {
  Aggregator agg;
  for (double v : {1.0, 2.0, 3.0, 4.0}) agg.record("model.predict", "model", v, "rpc.total", Unit::Ms);
  auto window = agg.snapshot(false);
  ASSERT_EQ(window.stats.size(), 1u);
  EXPECT_FALSE(window.cumulative);
  EXPECT_EQ(window.stats[0].avg, 2.5);
  // Sorted, the window is 1, 2, 3, 4; the median index 1.5 is rounded up to 2, which holds 3.0.
  EXPECT_EQ(window.stats[0].p50, 3.0);
  EXPECT_EQ(window.stats[0].p95, 4.0);
  EXPECT_EQ(window.stats[0].unit, Unit::Ms);

  agg.flush_window();
  EXPECT_TRUE(agg.snapshot(false).stats.empty());
  agg.record("model.predict", "model", 10.0, "rpc.total", Unit::Ms);
  EXPECT_EQ(agg.snapshot(false).stats[0].count, 1u);
  // Four values from before the flush plus the new one make 5, while the window counts only the
  // new one.
  EXPECT_EQ(agg.snapshot(true).stats[0].count, 5u);
}

TEST(RecordOp, RecordsAlwaysTheTotalsAndSizesAndTheRestWhenGiven) {
  SharedAggregator shared;
  record_op(shared, "env.step", "env", Duration(1, 500'000'000), PhaseTimings{}, 10, 20);
  {
    auto snap = lock_agg(shared)->snapshot(true);
    // With no phase timings and no group size, only the total time and the two byte sizes are
    // recorded.
    ASSERT_EQ(snap.stats.size(), 3u);
    EXPECT_EQ(find(snap, "rpc.total")->avg, 1500.0);
    EXPECT_EQ(find(snap, "request.bytes")->avg, 10.0);
    EXPECT_EQ(find(snap, "request.bytes")->unit, Unit::Bytes);
    EXPECT_EQ(find(snap, "response.bytes")->avg, 20.0);
  }

  SharedAggregator full;
  PhaseTimings t;
  t.endpoint_total_ns = 3'000'000'000ULL + 250'000;  // 3000.25 ms
  t.endpoint.decode_ns = 1'000'000;
  t.endpoint.user_ns = 2'000'000;
  t.endpoint.encode_ns = 3'000'000;
  t.endpoint.queue_ns = 4'000'000;
  t.endpoint.adapter_ns = 5'000'000;
  t.endpoint.lane_skew_ns = 0;
  t.endpoint.in_flight = 2;
  t.endpoint.held_episodes = 0;
  t.endpoint.held_state_bytes = 64;
  record_op(full, "model.predict", "model", Duration::from_millis(7), t, 1, 2, 3);
  auto snap = lock_agg(full)->snapshot(true);
  // Three series that are there in any case, ten from the phase timings set above, and group.size
  // from the last argument make 14.
  EXPECT_EQ(snap.stats.size(), 14u);
  EXPECT_EQ(find(snap, "endpoint.total")->avg, 3000.25);
  EXPECT_EQ(find(snap, "endpoint.queue")->avg, 4.0);
  EXPECT_EQ(find(snap, "predict.adapter")->avg, 5.0);
  EXPECT_EQ(find(snap, "lane.skew")->avg, 0.0);  // given, so recorded even at zero
  EXPECT_EQ(find(snap, "predict.in_flight")->unit, Unit::Count);
  EXPECT_EQ(find(snap, "held.episodes")->avg, 0.0);
  EXPECT_EQ(find(snap, "held.bytes")->unit, Unit::Bytes);
  EXPECT_EQ(find(snap, "group.size")->avg, 3.0);
  for (const auto& s : snap.stats) {
    EXPECT_EQ(s.op, "model.predict");
    EXPECT_EQ(s.component, "model");
  }
}

TEST(Millis, SplitsWholeSecondsBeforeConverting) {
  EXPECT_EQ(millis_from_nanos(1'500'000), 1.5);
  // A double cannot hold every 64-bit integer exactly, so the order of rounding matters: the value
  // is split into 18446744073 whole seconds and 709551615 ns before the conversion.
  EXPECT_EQ(millis_from_nanos(UINT64_MAX), (18446744073.0 + 0.709551615) * 1000.0);
  EXPECT_EQ(millis(Duration(2, 250'000'000)), 2250.0);
}

}  // namespace
}  // namespace korvex_runtime::telemetry
