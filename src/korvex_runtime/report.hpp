// What a finished route run hands back: its identity, one summary per
// completed episode, the final cumulative telemetry and two route counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex_runtime/telemetry/stats.hpp"

namespace korvex_runtime {

struct EpisodeSummary {
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> trial;
  std::int64_t index = 0;  // 1-based episode number; 0 when the route kept no record
  std::int64_t steps = 0;
  double reward = 0.0;
  std::uint64_t duration_ms = 0;
  std::int32_t env_index = 0;  // the lane, capped at the largest signed 32-bit value
  bool terminated = false;
  bool truncated = false;
  std::optional<bool> success;

  friend bool operator==(const EpisodeSummary&, const EpisodeSummary&) = default;
};

struct RuntimeReport {
  std::string session_id;
  std::string env_id;
  std::vector<EpisodeSummary> episodes;  // completion order
  std::vector<telemetry::TelemetryStat> telemetry;
  bool cumulative = true;
  std::int64_t total_steps = 0;
  std::int64_t completed_count = 0;
};

}  // namespace korvex_runtime
