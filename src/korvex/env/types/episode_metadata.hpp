// The record of one completed episode as the environment endpoints hand it to
// their callers, on the serving side and on the client side alike. Its wire
// form carries every field but the derived duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvex_spaces/meta.hpp"

namespace korvex::env::types {

struct EpisodeMetadata {
  std::string episode_id;
  std::optional<std::int64_t> seed;
  std::int32_t env_index = 0;
  std::int64_t step_count = 0;
  double cumulative_reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::int64_t start_timestamp_ns = 0;
  std::int64_t end_timestamp_ns = 0;
  // Whole milliseconds from start to end; 0 when end is not after start.
  std::uint64_t duration_ms = 0;
  std::optional<korvex_spaces::MetaMap> final_info;

  bool operator==(const EpisodeMetadata&) const = default;
};

// Whole milliseconds from `start_ns` to `end_ns`, 0 when end is not after
// start. Timestamps come from a peer, so the difference saturates instead of
// overflowing.
std::uint64_t episode_duration_ms(std::int64_t start_ns, std::int64_t end_ns);

}  // namespace korvex::env::types
