// What a served Python environment's reset() and step() return, brought to
// one shape: the Gymnasium (observation, info) pair and 5-value step result,
// and the legacy Gym bare observation and 4-value (done) step result, for a
// single environment and for a vectorised one. The caller holds the
// interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "korvex_spaces/types.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct ResetParts {
  nb::object observation;
  nb::object info;  // None: no info
};

struct SingleStepParts {
  nb::object observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  nb::object info;  // None: no info
};

struct VectorStepParts {
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  nb::object observations;
  nb::object infos;  // None: no info
};

// (observation, info) for a 2-tuple whose second item is None or a dict;
// the whole result with a new empty dict otherwise. Under a Tuple space a
// pair whose first item is not an observation of the space is itself the
// observation. With `lanes`, the observation is a vector environment's
// batch of that many lanes (a Tuple space's batch is a tuple of batches).
ResetParts normalize_reset_result(nb::object result, const korvex_spaces::SpaceSpec& observation_space,
                                  std::optional<std::size_t> lanes = std::nullopt);

// The info's "TimeLimit.truncated" as a bool; false without the key or for
// an info that is not a dict.
bool legacy_single_truncated(nb::handle info);

// TypeError for a result that is not a tuple; ValueError "env.step() must
// return 4 legacy Gym values or 5 Gymnasium values, got {}" for any other
// length.
SingleStepParts normalize_single_step_result(nb::object result);

// The same for a vector step: per-lane sequences, not compared with
// `num_envs` here (the vector adapter does that).
VectorStepParts normalize_vector_step_result(nb::object result, std::size_t num_envs);

}  // namespace korvex_py
