// The observation transform: every input plan of an adapter run over one
// observation, each value placed at its path in the model's payload.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"

namespace korvex_adapters::apply {

// The first failing input's text, passed on unchanged; an empty map when no
// input placed anything.
tl::expected<Value, std::string> transform_obs(const std::vector<ObsPlan>& obs_plans, const ObsMap& observation,
                                               const CustomTransform& customs);

}  // namespace korvex_adapters::apply
