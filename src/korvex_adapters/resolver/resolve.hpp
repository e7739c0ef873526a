// Pairing one environment with one model: the environment's tags joined
// with its spaces, every model input and environment actuator planned, and
// the notes gathered, into one immutable plan; or the message of the first
// failure in a fixed order of checks.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/plans.hpp"
#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/spec/document.hpp"

namespace korvex_adapters::resolver {

// `trust_entrypoints` admits custom inputs, whose transforms the caller has
// vetted; it admits nothing else. Encoding transform names are neither read
// nor recorded here.
tl::expected<ResolvedAdapter, std::string> resolve(const spec::EnvTags& env_tags, const SpaceView& observation,
                                                   const SpaceView& action, const spec::ModelSpec& model,
                                                   bool trust_entrypoints);

}  // namespace korvex_adapters::resolver
