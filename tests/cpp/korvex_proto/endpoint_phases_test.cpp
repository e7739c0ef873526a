/*
 * Checks the per-call timing record and the helper that measures elapsed nanoseconds. Durations
 * are turned into 64-bit nanosecond counts that stop at the largest value instead of wrapping, and
 * an elapsed time cannot go below zero.
 */
#include "korvex_proto/endpoint_phases.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace {

using korvex_base::Duration;
using korvex_proto::EndpointPhases;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(EndpointPhases, DefaultLeavesEveryTimingUnset) {
  EndpointPhases p;
  EXPECT_EQ(p.decode_ns, 0u);
  EXPECT_EQ(p.user_ns, 0u);
  EXPECT_EQ(p.encode_ns, 0u);
  EXPECT_EQ(p.queue_ns, 0u);
  EXPECT_EQ(p.adapter_ns, 0u);
  EXPECT_EQ(p.in_flight, 0u);
  EXPECT_FALSE(p.lane_skew_ns);
  EXPECT_FALSE(p.held_episodes);
  EXPECT_FALSE(p.held_state_bytes);
}

TEST(EndpointPhases, FromDurationsFillsDecodeUserEncodeInOrder) {
  // 1 s + 5 ns gives 1000000005, and three different units make a swapped argument visible.
  auto p = EndpointPhases::from_durations(Duration(1, 5), Duration::from_micros(20), Duration::from_nanos(7));
  EndpointPhases expected;
  expected.decode_ns = 1'000'000'005;
  expected.user_ns = 20'000;
  expected.encode_ns = 7;
  EXPECT_EQ(p, expected);
}

TEST(EndpointPhases, FromDurationsSaturatesInsteadOfWrapping) {
  // 18446744073 s + 709551616 ns is one past the largest 64-bit count.
  auto p = EndpointPhases::from_durations(Duration::max(), Duration(18446744073, 709551615),
                                          Duration(18446744073, 709551616));
  EXPECT_EQ(p.decode_ns, kMax);
  // This one is exactly the largest count and needs no clamping; encode_ns is one more, which
  // would wrap to 0 if it were not held at the limit.
  EXPECT_EQ(p.user_ns, kMax);
  EXPECT_EQ(p.encode_ns, kMax);
  // 600 years is 18921600000 s, just over the 18446744073 s that fit.
  EXPECT_EQ(EndpointPhases::from_durations(Duration::from_secs(600ULL * 365 * 24 * 3600), {}, {}).decode_ns, kMax);
}

TEST(ElapsedNs, CountsMonotonicTimeSinceTheInstant) {
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(50);
  auto ns = korvex_proto::elapsed_ns(start);
  EXPECT_GE(ns, 50'000'000u);
  // The lower bound is exact because the clock never runs backwards; the upper one leaves a minute
  // for a slow machine.
  EXPECT_LT(ns, 60ULL * 1'000'000'000ULL);
}

// A negative difference turned into an unsigned count would be enormous, so it has to stop at 0.
TEST(ElapsedNs, InstantInTheFutureGivesZero) {
  EXPECT_EQ(korvex_proto::elapsed_ns(std::chrono::steady_clock::now() + std::chrono::hours(1)), 0u);
}

}  // namespace
