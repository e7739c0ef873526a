// The fused worker of a grouped predict: every member assembled, the
// members that share a horizon concatenated into one batched model call
// when the model allows it, and the results split back per member.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "korvex_runtime/model/internal/handler_state.hpp"
#include "korvex_runtime/model/predict_fn.hpp"
#include "korvex_runtime/model/predict_frames.hpp"
#include "korvex_runtime/model/records.hpp"
#include "korvex_runtime/model/result.hpp"

namespace korvex_runtime::model::detail {

// Decided before any work starts: the route's entry, or its spec-less
// horizon.
using GroupLane = std::variant<std::shared_ptr<RouteEntry>, std::uint32_t>;

// One result per member, in member order; runs on the blocking pool.
std::vector<Result<PredictFrames>> predict_grouped_fused(const std::vector<GroupLane>& lanes,
                                                         const std::vector<ModelObservation>& observations,
                                                         PredictFn& predict, std::atomic<std::uint64_t>& adapter_ns,
                                                         std::atomic<bool>& warned_short_chunk);

// The members one after another, each as its own single-route predict would
// run it, in one blocking task: a run of spec-less members takes the model's
// call lock once. One result per member, in member order.
std::vector<Result<PredictFrames>> predict_grouped_sequential(HandlerState& state,
                                                              const std::vector<ModelObservation>& observations);

}  // namespace korvex_runtime::model::detail
