// The environment's joined features keyed by role, one map per kind, as the
// input planners look them up. The maps point into the joined features and
// live no longer than they do.
#pragma once

#include <map>
#include <string>

#include "korvex_adapters/join.hpp"

namespace korvex_adapters::resolver {

using ImageMap = std::map<std::string, const ImageFeature*>;
using StateMap = std::map<std::string, const StateFeature*>;
using TextMap = std::map<std::string, const TextFeature*>;

}  // namespace korvex_adapters::resolver
