// Action chunks: a model answer holding several future actions split into
// per-step actions, and each step mapped into the environment's action space.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_adapters::stateful {

// Tensors split along their leading axis, lists by element, maps field by
// field (every field with the same horizon); anything else is one step.
tl::expected<std::vector<apply::Value>, std::string> split_chunk(apply::Value chunk);

// The host re-packs the action, the plan transforms it, and the float32
// result is cast or converted to the space's kind. Bounds, `n`, `nvec` and
// element counts are not checked here.
tl::expected<korvex_spaces::SpaceValue, std::string> apply_actions(const ResolvedAdapter& plan, apply::Value action,
                                                                   const korvex_spaces::SpaceSpec& action_space,
                                                                   const apply::EncodingTransform& encodings);

}  // namespace korvex_adapters::stateful
