// The vector-level requests and results: one entry per lane (per listed lane
// for a partial reset), lane 0 first. A vector environment takes and returns
// these on the serving side, and the remote vector environment returns them
// on the client side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex/env/types/episode_metadata.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex::env::types {

struct StepRequest {
  std::vector<korvex_spaces::SpaceValue> actions;  // exactly one per lane
  std::int64_t timeout_ms = 0;                     // 0: none
};

struct ResetRequest {
  std::vector<std::int64_t> seeds;  // as the client sent them; may be empty
  std::optional<korvex_spaces::MetaMap> options;
  std::vector<std::int32_t> env_indices;  // empty: every lane
  std::int64_t timeout_ms = 0;
};

struct StepResult {
  std::vector<korvex_spaces::SpaceValue> observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  std::optional<korvex_spaces::MetaMap> infos;  // one map for the whole batch
  std::vector<EpisodeMetadata> completed_episodes;
  // Ignored by the serving adapters; the lanes' episode ids on the client.
  std::vector<std::string> episode_ids;
};

struct ResetResult {
  std::vector<korvex_spaces::SpaceValue> observations;
  std::optional<korvex_spaces::MetaMap> infos;
  std::vector<std::string> episode_ids;
};

// The episodes that the close ended.
struct CloseResult {
  std::vector<EpisodeMetadata> episodes;
};

}  // namespace korvex::env::types
