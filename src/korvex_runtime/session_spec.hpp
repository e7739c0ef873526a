// The complete input of one route run (who takes part, the environment's
// contract, episode budget and limits, seeding, timeouts, telemetry cadence)
// and the check that decides whether the driver can run it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex/core/v1/core.pb.h"
#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_base/duration.hpp"

namespace korvex_runtime {

struct RuntimeSessionSpec {
  std::string session_id;
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  std::string workflow_edition;
  korvex::core::v1::EnvContract env_contract;
  std::uint64_t num_envs = 1;
  std::optional<std::uint64_t> max_episodes;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  std::optional<std::uint64_t> seed;
  std::vector<std::int64_t> episode_seeds;
  // Counts as set only when present and not zero.
  std::optional<std::uint64_t> trial_index_base;
  bool close_env = false;
  bool subset_step = false;
  korvex_base::Duration reset_timeout;
  korvex_base::Duration predict_timeout;
  korvex_base::Duration step_timeout;
  korvex_base::Duration close_timeout;
  // Zero switches windowed telemetry off.
  korvex_base::Duration telemetry_interval;
};

// The reason the first failing check gives, in a fixed order; nothing is
// changed either way.
tl::expected<void, std::string> validate(const RuntimeSessionSpec& spec);

// The contract's spaces, or one process-wide empty space spec when the
// contract lacks them (never after a successful validate).
const korvex::spaces::v1::SpaceSpec& action_space_validated(const RuntimeSessionSpec& spec);
const korvex::spaces::v1::SpaceSpec& observation_space_validated(const RuntimeSessionSpec& spec);

}  // namespace korvex_runtime
