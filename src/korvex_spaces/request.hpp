// What one environment answers to a reset, step or close: plain records with
// an optional info map and an optional observation. The vector forms that a
// remote client returns live with the environment endpoints.
#pragma once

#include <optional>
#include <string>

#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_spaces::request {

struct ResetResult {
  std::optional<MetaMap> info;
  std::optional<SpaceValue> observation;
  // Left for the environment to fill; a lane endpoint batching results drops it.
  std::optional<std::string> episode_id;

  bool operator==(const ResetResult&) const = default;
};

struct StepResult {
  std::optional<MetaMap> info;
  std::optional<SpaceValue> observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;

  bool operator==(const StepResult&) const = default;
};

// Returning it means the environment closed.
struct CloseResult {
  bool operator==(const CloseResult&) const = default;
};

}  // namespace korvex_spaces::request
