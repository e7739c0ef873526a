// A steady-clock instant as the deadline gRPC's completion queues take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <grpc/support/time.h>

namespace korvex_grpc {

inline gpr_timespec gpr_deadline(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(std::max<std::int64_t>(left.count(), 0), GPR_TIMESPAN));
}

}  // namespace korvex_grpc
