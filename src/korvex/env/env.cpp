/*
 * Builds the runtime error for a refused partial reset, joining the requested lane indices with
 * commas, so lanes 0 and 2 read [0, 2] and an empty span would read [].
 */
#include "korvex/env/env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvex::env {

korvex_spaces::EnvRuntimeError partial_reset_unsupported(std::span<const std::int32_t> env_indices) {
  return korvex_spaces::EnvRuntimeError::runtime(fmt::format(
      "partial reset of sub-envs [{}] is not supported by this environment. Per-lane reset is only available for an "
      "env that overrides `VectorEnv::reset_subset`. Use NEXT_STEP autoreset (the env resets done lanes itself), run "
      "with num_envs == 1, or ensure all lanes terminate on the same step so the whole vector resets together.",
      fmt::join(env_indices, ", ")));
}

}  // namespace korvex::env
