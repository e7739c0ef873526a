// Conversions between the model records and the model service's wire
// messages: a predict request checked into a ModelObservation, actions
// checked against the action space and batched, the route identity echoed,
// and the two ways a failure becomes a wire ModelError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvex/model/v1/model.pb.h"
#include "korvex_runtime/model/records.hpp"
#include "korvex_runtime/model/result.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_runtime::model {

namespace model_pb = ::korvex::model::v1;

// Checks the context, ids and episode rows (Internal errors); the slabs are
// moved, not inspected. The result has no contract.
Result<ModelObservation> model_observation_from_endpoint_request(model_pb::PredictRequest request);

// Session, env and request ids; the episode rows are not part of it.
model_pb::AdapterContext adapter_context_from(const ModelRouteContext& context);

model_pb::PredictResponse model_action_to_endpoint_response(ModelAction action);

// Every lane's action against the space: a hard mismatch fails naming the
// lane; a soft one (outside bounds) passes. The count is not checked here.
Result<void> check_actions_conform(const korvex_spaces::SpaceSpec& action_space,
                                   const std::vector<korvex_spaces::SpaceValue>& actions);

// One batched value per frame, in order; each frame must hold one action
// per lane and conform.
Result<std::vector<::korvex::spaces::v1::SpaceValue>> encode_replay_frames(
    const std::vector<std::vector<korvex_spaces::SpaceValue>>& frames, std::uint64_t lanes,
    const korvex_spaces::SpaceSpec& action_space);

// Code INVALID_REQUEST, not recoverable.
model_pb::ModelError model_error(std::string message);
// Code INTERNAL with the error's display text; recoverable only for a Model
// error that says so.
model_pb::ModelError model_error_from_error(const Error& error);

}  // namespace korvex_runtime::model
