// Per-reply timings an endpoint measures for one request, named after the
// Join response fields they feed. The endpoint's total time is measured by
// the session that sends the reply and is not kept here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "korvex_base/duration.hpp"

namespace korvex_proto {

// Whole nanoseconds elapsed on the monotonic clock since `start`, saturating
// at the largest unsigned 64-bit value; zero when `start` lies ahead.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start);

struct EndpointPhases {
  std::uint64_t decode_ns = 0;  // 0: not measured
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::optional<std::uint64_t> lane_skew_ns;  // lane endpoints only
  // Filled by the model side only.
  std::uint64_t adapter_ns = 0;
  std::uint32_t in_flight = 0;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;

  // Decode, user and encode time in whole nanoseconds (saturating); every
  // other member unset.
  static EndpointPhases from_durations(korvex_base::Duration decode, korvex_base::Duration user,
                                       korvex_base::Duration encode);

  friend bool operator==(const EndpointPhases&, const EndpointPhases&) = default;
};

}  // namespace korvex_proto
