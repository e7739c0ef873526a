// Planning one model state input: each part bound to a slice of one
// environment state feature (with its encoding, selection and remaps) or to a
// constant, and an optional role the environment lacks zero-filled.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/advisory.hpp"
#include "korvex_adapters/join.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_adapters/resolver/role_maps.hpp"
#include "korvex_adapters/spec/state.hpp"

namespace korvex_adapters::resolver {

// Parts in declaration order, the first failure is the message; frame notes
// are appended to `notes`.
tl::expected<StatePlan, std::string> plan_state(const spec::State& leaf, NodePath path, const StateMap& states,
                                                const UnknownRoles& unknown, std::vector<Advisory>& notes);

}  // namespace korvex_adapters::resolver
