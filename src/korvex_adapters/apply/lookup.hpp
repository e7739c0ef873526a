// The one way the apply step reads the environment observation: a source
// path walked through the observation map, and numeric values flattened to
// f32. Nothing is copied or kept.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/path.hpp"

namespace korvex_adapters::apply {

// The key under which a non-dictionary observation is held whole.
inline constexpr std::string_view kWholeObservationKey = "<obs>";

// Top-level entries of a Dict observation, or the whole observation under
// "<obs>".
using ObsMap = ValueMap;

// "a tensor", "text", "bytes", "a number", "a list", "a map".
std::string_view kind_name(const Value& value);

// The path's display text for a run of segments: "<root>" when empty.
std::string path_display(std::span<const PathSeg> segments);

// A reference into `observation` (which must outlive it), or the lookup's
// error text naming the missing entry, key or index.
tl::expected<const Value*, std::string> resolve_in_obs(const ObsMap& observation, const NodePath& source);

// Tensors, numbers and nested lists as f32 in order; maps are followed
// through their "data" entry. Text and bytes fail.
tl::expected<std::vector<float>, std::string> numeric_vector(const Value& value);

}  // namespace korvex_adapters::apply
