/*
 * Turns a predict request into the model's own records, and the model's actions and errors back
 * into protobuf messages. A request is checked first and only then taken apart by moving its
 * strings and observations. Replay frames go the other way: each is checked against the action
 * space lane by lane and then encoded as one batched value. The functions share no state, and
 * those that can fail report it through Result.
 */
#include "korvex_runtime/model/wire.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_spaces/conform.hpp"

namespace korvex_runtime::model {

namespace {

Error internal(std::string message) { return Error::internal(std::move(message)); }

// Moves the id out of the row, so whatever reads the wire id has to run before this. The seed
// stays unset when the wire has none, which keeps a seed of 0 distinct from no seed.
EpisodeInfo episode_from_wire(model_pb::EpisodeInfo& row) {
  EpisodeInfo info;
  info.episode_id = std::move(*row.mutable_episode_id());
  if (row.has_seed()) info.seed = row.seed();
  return info;
}

std::vector<EpisodeInfo> episodes_from_wire(google::protobuf::RepeatedPtrField<model_pb::EpisodeInfo>& rows) {
  std::vector<EpisodeInfo> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (auto& row : rows) out.push_back(episode_from_wire(row));
  return out;
}

// The result is shared and const, so records can pass the slabs around without copying them. The
// source message must not be read afterwards.
LeafSlabs take_slabs(::korvex::spaces::v1::SpaceValue* message) {
  // Heap messages swap their fields on move, so the slab bytes stay put.
  return std::make_shared<const ::korvex::spaces::v1::SpaceValue>(std::move(*message));
}

Result<::korvex::spaces::v1::SpaceValue> encode_frame(const std::vector<korvex_spaces::SpaceValue>& frame,
                                                      const korvex_spaces::SpaceSpec& action_space) {
  // All lanes of the frame become one value; an encoding error is carried on as a model failure
  // holding its text.
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(frame, action_space);
  if (!encoded) return tl::unexpected(model_failure(korvex_grpc::error::to_string(encoded.error())));
  return std::move(*encoded);
}

}  // namespace

Result<ModelObservation> model_observation_from_endpoint_request(model_pb::PredictRequest request) {
  if (!request.has_context()) return tl::unexpected(internal("model request missing adapter context"));
  const auto& context = request.context();
  if (context.env_id().empty()) return tl::unexpected(internal("model env_id is empty"));
  if (context.request_id().empty()) return tl::unexpected(internal("model request_id is empty"));
  if (request.episode_info().empty()) {
    return tl::unexpected(internal("model predict must include at least one episode_id"));
  }
  // The views point into the request's own strings, so the set is good only until the ids are
  // moved out below.
  std::set<std::string_view> seen;
  for (int i = 0; i < request.episode_info_size(); ++i) {
    const std::string& id = request.episode_info(i).episode_id();
    if (id.empty()) return tl::unexpected(internal(fmt::format("model predict episode_info[{}].episode_id is empty", i)));
    // insert reports false for an id already seen: with ids a, b, a the third row fails and the
    // message names a.
    if (!seen.insert(id).second) {
      return tl::unexpected(internal(fmt::format("model predict has duplicate episode_id {}", korvex_base::quoted(korvex_base::shortened(id)))));
    }
  }

  // The checks are done by now, so a rejected request is never half taken apart.
  ModelObservation out;
  auto* wire_context = request.mutable_context();
  out.context.session_id = std::move(*wire_context->mutable_session_id());
  out.context.env_id = std::move(*wire_context->mutable_env_id());
  out.context.request_id = std::move(*wire_context->mutable_request_id());
  out.context.episodes = episodes_from_wire(*request.mutable_episode_info());
  out.history.reserve(static_cast<std::size_t>(request.history_size()));
  for (auto& row : *request.mutable_history()) {
    HistoryFrame frame;
    frame.episodes = episodes_from_wire(*row.mutable_episode_info());
    if (row.has_observation()) frame.observation = take_slabs(row.mutable_observation());
    frame.step = row.step();
    out.history.push_back(std::move(frame));
  }
  if (request.has_observation()) out.observation = take_slabs(request.mutable_observation());
  if (request.has_step()) out.step = request.step();
  // One lane per episode row, so 4 rows give 4 lanes; the refusal of an empty list above keeps
  // this at 1 or more.
  out.lanes = out.context.episodes.size();
  return out;
}

model_pb::AdapterContext adapter_context_from(const ModelRouteContext& context) {
  model_pb::AdapterContext out;
  out.set_session_id(context.session_id);
  out.set_env_id(context.env_id);
  out.set_request_id(context.request_id);
  return out;
}

model_pb::PredictResponse model_action_to_endpoint_response(ModelAction action) {
  model_pb::PredictResponse out;
  *out.mutable_context() = adapter_context_from(action.context);
  out.mutable_actions()->Reserve(static_cast<int>(action.actions.size()));
  // The frames are already in wire form and are moved in order, without a second encoding.
  for (auto& frame : action.actions) *out.add_actions() = std::move(frame);
  return out;
}

Result<void> check_actions_conform(const korvex_spaces::SpaceSpec& action_space,
                                   const std::vector<korvex_spaces::SpaceValue>& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto outcome = korvex_spaces::conform(action_space, actions[i]);
    // Stops at the first mismatch: if lanes 1 and 3 are both wrong, only lane 1 is named. An empty
    // list passes.
    if (outcome.is_mismatch()) {
      return tl::unexpected(model_failure(fmt::format("model action for lane {} does not match the action space: {}", i,
                                                      korvex_spaces::to_string(outcome.error))));
    }
  }
  return {};
}

Result<std::vector<::korvex::spaces::v1::SpaceValue>> encode_replay_frames(
    const std::vector<std::vector<korvex_spaces::SpaceValue>>& frames, std::uint64_t lanes,
    const korvex_spaces::SpaceSpec& action_space) {
  std::vector<::korvex::spaces::v1::SpaceValue> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    // With 4 lanes a frame of 3 actions fails here, before its values are checked or encoded. A
    // failure in one frame also drops the frames encoded before it.
    if (frame.size() != lanes) {
      return tl::unexpected(
          model_failure(fmt::format("chunk replay frame produced {} actions for {} lanes", frame.size(), lanes)));
    }
    if (auto ok = check_actions_conform(action_space, frame); !ok) return tl::unexpected(std::move(ok.error()));
    auto encoded = encode_frame(frame, action_space);
    if (!encoded) return tl::unexpected(std::move(encoded.error()));
    out.push_back(std::move(*encoded));
  }
  return out;
}

model_pb::ModelError model_error(std::string message) {
  model_pb::ModelError out;
  out.set_code(model_pb::MODEL_ERROR_CODE_INVALID_REQUEST);
  out.set_message(std::move(message));
  out.set_is_recoverable(false);
  return out;
}

model_pb::ModelError model_error_from_error(const Error& error) {
  model_pb::ModelError out;
  out.set_code(model_pb::MODEL_ERROR_CODE_INTERNAL);
  out.set_message(korvex::error::to_string(error));
  const auto* model = error.model();
  // A null pointer here means the error carries no model details, and it then counts as not
  // recoverable.
  out.set_is_recoverable(model != nullptr && model->is_recoverable);
  return out;
}

}  // namespace korvex_runtime::model
