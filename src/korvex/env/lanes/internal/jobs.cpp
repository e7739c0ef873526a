/*
 * Builds the runtime errors for lane calls that fail outside the environment's own code.
 */
#include "korvex/env/lanes/internal/jobs.hpp"

#include <fmt/format.h>

namespace korvex::env::lanes {

using korvex_spaces::EnvRuntimeError;

EnvRuntimeError lane_not_running(std::uint64_t lane) {
  return EnvRuntimeError::runtime(fmt::format("lane {} is no longer running", lane));
}

EnvRuntimeError lane_stopped(std::uint64_t lane) {
  return EnvRuntimeError::runtime(fmt::format("lane {} stopped before answering (its thread panicked?)", lane));
}

// Lane numbers count from zero, so with 4 lanes the first number refused is 4, giving "lane 4 out
// of range for 4 lanes".
EnvRuntimeError lane_out_of_range(std::uint64_t lane, std::size_t lanes) {
  return EnvRuntimeError::runtime(fmt::format("lane {} out of range for {} lanes", lane, lanes));
}

EnvRuntimeError lane_close_abandoned(std::uint64_t lane) {
  return EnvRuntimeError::runtime(fmt::format("lane {} close abandoned before it started", lane));
}

}  // namespace korvex::env::lanes
