// The building blocks of a configured route's predict, shared by the
// single-route and the grouped paths: input assembly under the entry's lock,
// the choice of model call, chunk cutting, and the mapping back to
// environment actions.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_runtime/model/internal/handler_state.hpp"
#include "korvex_runtime/model/predict_fn.hpp"
#include "korvex_runtime/model/predict_frames.hpp"
#include "korvex_runtime/model/records.hpp"
#include "korvex_runtime/model/result.hpp"
#include "korvex_runtime/model/route_config.hpp"

namespace korvex_runtime::model::detail {

using LaneInputs = std::vector<Value>;
// Per lane, the model's actions in step order.
using LaneFrames = std::vector<std::vector<Value>>;

// With entry.mu held. Records history rows and this step's frames, and
// builds one model input per lane.
Result<LaneInputs> assemble_route_inputs(RouteEntry& entry, const ModelObservation& observation,
                                         std::atomic<std::uint64_t>& adapter_ns);

// Calls the model the best way its callables allow.
Result<LaneFrames> dispatch_corners(PredictFn& predict, LaneInputs inputs, const std::vector<EpisodeInfo>& episodes,
                                   std::uint32_t horizon, std::uint64_t lanes, std::atomic<bool>& warned_short_chunk);

// Cuts a chunk's steps to the horizon, checking a declared native chunk.
Result<std::vector<Value>> take_prefix(std::vector<Value> frames, std::uint32_t horizon,
                                       std::optional<std::uint32_t> native_chunk,
                                       std::atomic<bool>& warned_short_chunk);

Result<PredictFrames> finish_route_frames(const RouteConfig& config, LaneFrames lane_frames,
                                          std::atomic<std::uint64_t>& adapter_ns);

// The whole configured-route predict; runs on the blocking pool.
Result<PredictFrames> predict_route(RouteEntry& entry, PredictFn& predict, const ModelObservation& observation,
                                    std::atomic<std::uint64_t>& adapter_ns, std::atomic<bool>& warned_short_chunk);

}  // namespace korvex_runtime::model::detail
