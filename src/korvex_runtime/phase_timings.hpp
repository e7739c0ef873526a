// The timings an endpoint returns beside each step, reset and predict reply:
// its own total time when it reports one, and the per-phase record.
#pragma once

#include <cstdint>
#include <optional>

#include "korvex_proto/endpoint_phases.hpp"

namespace korvex_runtime {

struct PhaseTimings {
  std::optional<std::uint64_t> endpoint_total_ns;
  korvex_proto::EndpointPhases endpoint;

  friend bool operator==(const PhaseTimings&, const PhaseTimings&) = default;
};

}  // namespace korvex_runtime
