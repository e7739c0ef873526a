// Folding the per-lane parts of one lane request into one reply: the lanes'
// infos into one batched info, and their phase records into one.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_spaces/meta.hpp"

namespace korvex::env::lanes {

// One lane: its info as it is. No lane with an info: none. Otherwise
// {"final_info": [one map per lane, {} for a lane without one],
//  "_final_info": [done flags, or true for every lane when none are given]}.
std::optional<korvex_spaces::MetaMap> batch_infos(std::vector<std::optional<korvex_spaces::MetaMap>> infos,
                                                  const std::optional<std::vector<bool>>& done);

// One record: unchanged. Otherwise decode, user and encode summed, queue the
// longest, lane skew the largest minus the smallest user time (absent when
// every user time is zero), everything else unset. Sums saturate.
korvex_proto::EndpointPhases fold_phases(std::span<const korvex_proto::EndpointPhases> phases);

}  // namespace korvex::env::lanes
