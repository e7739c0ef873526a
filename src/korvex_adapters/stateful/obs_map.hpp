// An environment observation made into the observation map every apply
// step reads: the top-level entries of a Dict observation that the plan
// reads, or the whole observation under "<obs>".
#pragma once

#include <set>
#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_adapters::stateful {

// Only the Dict entries named in `keys` that the space lists are converted;
// a Dict entry "<obs>" among them collides with the reserved key.
tl::expected<apply::ObsMap, std::string> space_value_to_obs_map(const korvex_spaces::SpaceValue& observation,
                                                                const korvex_spaces::SpaceSpec& space,
                                                                const std::set<std::string, std::less<>>& keys);

// Tensors shared, not checked against the space; MultiBinary and
// MultiDiscrete become tensors of the space's shape and dtype.
tl::expected<apply::Value, std::string> space_value_to_value(const korvex_spaces::SpaceValue& value,
                                                             const korvex_spaces::SpaceSpec& space);

}  // namespace korvex_adapters::stateful
