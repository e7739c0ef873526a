/*
 * Answers the requests of a model Join stream. handle_model_request picks an answer function by
 * request kind, and that function puts either a result or an error into the one reply. A resolve
 * stores the route's contract in the shared route-config map, predicts look it up by env id, and a
 * release, a close or the end of the stream removes it, so a predict needs an earlier resolve.
 * Predicts take the handler lock first and the map lock inside it; code added here must not take
 * them the other way round.
 */
#include "korvex_runtime/model/request_handling.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_proto/negotiation.hpp"
#include "korvex_runtime/model/wire.hpp"

namespace korvex_runtime::model {

namespace pb = ::korvex::model::v1;
namespace log = korvex_base::log;
using Clock = std::chrono::steady_clock;
using korvex_proto::elapsed_ns;

namespace {

constexpr std::string_view kLogTarget = "korvex_runtime::model::request_handling";

constexpr pb::ModelErrorCode kUnsupported = pb::MODEL_ERROR_CODE_UNSUPPORTED;

// The lock at once when it is free and nobody waits (no suspension, no
// hand-off to another thread), else in turn.
template <typename T>
asio::awaitable<typename korvex_base::async::AsyncMutexed<T>::Locked> lock_now(korvex_base::async::AsyncMutexed<T>& m) {
  if (auto locked = m.try_lock()) co_return std::move(*locked);
  co_return co_await m.lock();
}

// Collected while a predict is answered and written out by fill_timings at the end. A predict that
// fails midway leaves the later durations at zero, and so absent from the reply. The held figures
// are optionals instead, so that a true 0 is still sent.
struct Timings {
  std::uint64_t queue_ns = 0;
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t adapter_ns = 0;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;
  std::uint32_t in_flight = 0;
};

void record_held_state(Timings& t, const ModelHandler& handler) {
  if (auto held = handler.held_state()) {
    // Clamped to the 32-bit field: 5000000000 episodes are reported as 4294967295, not as the
    // wrapped remainder.
    t.held_episodes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(held->episodes, std::numeric_limits<std::uint32_t>::max()));
    t.held_state_bytes = held->bytes;
  }
}

// Zero durations are sent as absent fields.
void fill_timings(pb::JoinResponse& reply, Clock::time_point started, const Timings& t) {
  // Set for every request kind, while the other fields depend on what the answer function
  // recorded.
  reply.set_endpoint_total_ns(elapsed_ns(started));
  if (t.decode_ns != 0) reply.set_decode_ns(t.decode_ns);
  if (t.user_ns != 0) reply.set_user_ns(t.user_ns);
  if (t.encode_ns != 0) reply.set_encode_ns(t.encode_ns);
  if (t.queue_ns != 0) reply.set_queue_ns(t.queue_ns);
  if (t.adapter_ns != 0) reply.set_adapter_ns(t.adapter_ns);
  if (t.in_flight != 0) reply.set_in_flight(t.in_flight);
  if (t.held_episodes) reply.set_held_episodes(*t.held_episodes);
  if (t.held_state_bytes) reply.set_held_state_bytes(*t.held_state_bytes);
}

// The observation goes to the handler; the rest stays behind for finish_predict. The action space
// is a copy, so the answer can be encoded after the observation has left with its contract handle.
struct PreparedPredict {
  ModelObservation observation;
  korvex_spaces::SpaceSpec action_space;
  std::uint64_t lanes = 0;
  ModelRouteContext context;
};

// Called with the handler lock held.
asio::awaitable<Result<PreparedPredict>> prepare_predict_locked(pb::PredictRequest request,
                                                                const SharedRouteConfigs& configs) {
  // Conversion comes first because the map is searched by the env id of the converted context.
  auto observation = model_observation_from_endpoint_request(std::move(request));
  if (!observation) co_return tl::unexpected(std::move(observation).error());
  ContractHandle contract;
  std::optional<std::string> pinned;
  {
    // The map lock is dropped as soon as the handle and the edition are copied. The shared handle
    // keeps the contract alive even if the route is erased right afterwards.
    auto map = co_await lock_now(*configs);
    auto it = map->find(observation->context.env_id);
    if (it == map->end()) co_return tl::unexpected(model_failure("model env adapter was not resolved"));
    contract = it->second.contract;
    pinned = it->second.pinned_edition;
  }
  observation->contract = contract;
  if (pinned) {
    KVX_TRACE(kLogTarget, "predict on adapter pinned to session floor", log::field("selected_workflow_edition", *pinned));
  }
  // Guards the dereference below; without an action space the model's answer could not be encoded.
  if (!contract || !contract->action_space) co_return tl::unexpected(model_failure("model route contract missing action space"));
  PreparedPredict out;
  out.action_space = *contract->action_space;
  out.lanes = observation->lanes;
  // Copied before the next line moves the observation out.
  out.context = observation->context;
  out.observation = std::move(*observation);
  co_return out;
}

// Every check, and the route setup itself, comes before the write to the map. A refused resolve
// therefore leaves an earlier config of the same env id as it was.
asio::awaitable<void> answer_resolve(pb::ResolveAdapterRequest request, const ModelServiceState& state,
                                     std::uint64_t stream, pb::JoinResponse& reply) {
  if (!request.has_context()) {
    *reply.mutable_error() = model_error("resolve_adapter missing adapter context");
    co_return;
  }
  auto key = route_config_key(request.context());
  if (!key) {
    *reply.mutable_error() = model_error("resolve_adapter env_id is empty");
    co_return;
  }
  if (!request.has_env_spec()) {
    *reply.mutable_error() = model_error("resolve_adapter missing env_spec");
    co_return;
  }
  std::optional<std::string> pinned;
  const std::string& edition = request.selected_workflow_edition();
  // An empty edition means that the runtime pinned nothing: the floor check is skipped and the
  // route is stored without a pin.
  if (!edition.empty()) {
    if (auto floor = enforce_route_floor(edition); !floor) {
      *reply.mutable_error() = model_error(std::move(floor).error());
      co_return;
    }
    KVX_DEBUG(kLogTarget, "model adapter pinned to runtime-selected edition", log::peer_field("env_id", *key),
              log::field("selected_workflow_edition", edition));
    pinned = edition;
  }
  auto contract = korvex_grpc::wire::env_spec_from_proto(std::move(*request.mutable_env_spec()));
  if (!contract) {
    *reply.mutable_error() = model_error(korvex_grpc::error::to_string(contract.error()));
    co_return;
  }
  if (!contract->action_space) {
    *reply.mutable_error() = model_error("env EnvSpec has no action_space; a model worker cannot encode actions without it");
    co_return;
  }
  auto handle = std::make_shared<const korvex_spaces::EnvContract>(std::move(*contract));
  // Stays empty when there is no route setup; the resolve then still succeeds, with no history and
  // no native chunk in the reply.
  RouteNeeds needs;
  if (state.route_setup) {
    auto resolved = co_await state.route_setup->resolve_adapter(*key, handle, request.execution_horizon(),
                                                                request.delivers_history());
    if (!resolved) {
      *reply.mutable_error() = model_error_from_error(resolved.error());
      co_return;
    }
    needs = std::move(*resolved);
  }
  {
    // Stored only after the setup has succeeded, so the first predict that finds this contract
    // also finds its route resolved.
    auto map = co_await lock_now(*state.route_configs);
    // Resolving an env id again replaces the whole entry, stream number included. The route then
    // belongs to the stream that resolved it last, and release_stream_routes goes by that number.
    map->insert_or_assign(*key, ModelRouteConfig{std::move(pinned), std::move(handle), stream});
  }
  // Touching the field marks the reply as a resolve answer even when nothing is filled in below.
  auto* out = reply.mutable_resolve_adapter();
  if (needs.history) {
    auto* history = out->mutable_history();
    for (auto& k : needs.history->keys) history->add_keys(std::move(k));
    history->set_prunable(needs.history->prunable);
  }
  if (needs.native_chunk) out->set_native_chunk(*needs.native_chunk);
}

// Holds the handler lock from the lookup through the encoding, so predicts that come through here
// on one handler run one after another. Each failure leaves early with the error in the reply and
// the timings gathered so far.
asio::awaitable<void> answer_predict(pb::PredictRequest request, const ModelServiceState& state, Clock::time_point arrival,
                                     Timings& t, pb::JoinResponse& reply) {
  auto locked = co_await lock_now(*state.handler);
  ModelHandler& handler = **locked;
  // Counted from the arrival of the request, whereas the endpoint total starts in
  // handle_model_request. The queue time can therefore be larger than the total.
  t.queue_ns = elapsed_ns(arrival);
  const auto decode_start = Clock::now();
  auto prepared = co_await prepare_predict_locked(std::move(request), state.route_configs);
  if (!prepared) {
    *reply.mutable_error() = model_error_from_error(prepared.error());
    co_return;
  }
  t.decode_ns = elapsed_ns(decode_start);
  const auto user_start = Clock::now();
  auto frames = co_await handler.predict_chunked(std::move(prepared->observation));
  t.user_ns = elapsed_ns(user_start);
  // Taken before the outcome is checked: a failed predict reports its own adapter time, and the
  // reset keeps that time out of the next one.
  t.adapter_ns = handler.take_adapter_ns();
  record_held_state(t, handler);
  if (!frames) {
    *reply.mutable_error() = model_error_from_error(frames.error());
    co_return;
  }
  const auto encode_start = Clock::now();
  // Only the observation was moved out of `prepared`, so its lanes, action space and context are
  // still valid here.
  auto response = finish_predict(std::move(*frames), prepared->lanes, prepared->action_space, prepared->context);
  if (!response) {
    *reply.mutable_error() = model_error_from_error(response.error());
    co_return;
  }
  t.encode_ns = elapsed_ns(encode_start);
  *reply.mutable_predict() = std::move(*response);
}

// Puts one group's outcome into its own entry, so a failed group does not turn the whole grouped
// reply into an error.
pb::GroupedPredictResult grouped_predict_result(Result<pb::PredictResponse> outcome) {
  pb::GroupedPredictResult result;
  if (outcome) {
    *result.mutable_response() = std::move(*outcome);
  } else {
    *result.mutable_error() = model_error_from_error(outcome.error());
  }
  return result;
}

// Works in two passes under one handler lock. The first prepares each group and leaves a finisher
// for it, the second walks the finishers and gives each one entry in the reply, in request order.
// If the second of three groups has no route, the handler gets two observations; its results go to
// entries one and three, and entry two carries the lookup error.
asio::awaitable<void> answer_grouped(pb::GroupedPredictRequest request, const ModelServiceState& state,
                                     Clock::time_point arrival, Timings& t, pb::JoinResponse& reply) {
  auto locked = co_await lock_now(*state.handler);
  ModelHandler& handler = **locked;
  t.queue_ns = elapsed_ns(arrival);
  const auto decode_start = Clock::now();
  // When `failed` is set, no observation was handed in for the group and the other fields keep
  // their defaults.
  struct Finisher {
    std::optional<Error> failed;
    korvex_spaces::SpaceSpec action_space;
    std::uint64_t lanes = 0;
    ModelRouteContext context;
  };
  std::vector<ModelObservation> observations;
  std::vector<Finisher> finishers;
  finishers.reserve(static_cast<std::size_t>(request.groups_size()));
  for (auto& group : *request.mutable_groups()) {
    // The map is locked anew for each group, so every group sees the routes as they stand at its
    // own turn.
    auto prepared = co_await prepare_predict_locked(std::move(group), state.route_configs);
    Finisher f;
    if (!prepared) {
      f.failed = std::move(prepared).error();
    } else {
      f.action_space = std::move(prepared->action_space);
      f.lanes = prepared->lanes;
      f.context = std::move(prepared->context);
      observations.push_back(std::move(prepared->observation));
    }
    finishers.push_back(std::move(f));
  }
  t.decode_ns = elapsed_ns(decode_start);
  const auto user_start = Clock::now();
  // Called even when no group could be prepared, then with an empty list.
  auto results = co_await handler.predict_grouped(std::move(observations));
  t.user_ns = elapsed_ns(user_start);
  t.adapter_ns = handler.take_adapter_ns();
  record_held_state(t, handler);
  const auto encode_start = Clock::now();
  auto* out = reply.mutable_grouped_predict();
  std::size_t cursor = 0;
  for (auto& f : finishers) {
    // Starts as the error for a missing result and is replaced in the branches below, so a handler
    // that returns too few results needs no branch of its own.
    Result<pb::PredictResponse> outcome = tl::unexpected(model_failure("predict_grouped returned fewer results than prepared groups"));
    if (f.failed) {
      outcome = tl::unexpected(std::move(*f.failed));
    } else if (cursor < results.size()) {
      // Moves on for failed results too, but not for groups that never reached the handler;
      // otherwise later groups would get a neighbour's answer.
      auto& result = results[cursor++];
      if (!result) {
        outcome = tl::unexpected(std::move(result).error());
      } else {
        outcome = finish_predict(std::move(*result), f.lanes, f.action_space, f.context);
      }
    }
    *out->add_results() = grouped_predict_result(std::move(outcome));
  }
  t.encode_ns = elapsed_ns(encode_start);
}

asio::awaitable<void> answer_reset(pb::ResetAdapterRequest request, const ModelServiceState& state,
                                   pb::JoinResponse& reply) {
  // A missing context and an empty env id end in the same error.
  auto key = request.has_context() ? route_config_key(request.context()) : std::nullopt;
  if (!key) {
    *reply.mutable_error() = model_error("reset_adapter missing env_id");
    co_return;
  }
  std::vector<std::string> episode_ids(std::make_move_iterator(request.mutable_episode_ids()->begin()),
                                       std::make_move_iterator(request.mutable_episode_ids()->end()));
  Result<void> reset;
  {
    // The lock covers just the handler call; the reply is filled after it is released.
    auto locked = co_await lock_now(*state.handler);
    reset = co_await (*locked)->reset_adapter(std::move(*key), std::move(episode_ids));
  }
  if (!reset) {
    *reply.mutable_error() = model_error_from_error(reset.error());
    co_return;
  }
  // Sets the empty message, which is how the caller tells a successful reset from a reply without
  // an answer.
  reply.mutable_reset_adapter();
}

asio::awaitable<void> answer_release(pb::ReleaseAdapterRequest request, const ModelServiceState& state,
                                     pb::JoinResponse& reply) {
  auto key = request.has_context() ? route_config_key(request.context()) : std::nullopt;
  if (!key) {
    *reply.mutable_error() = model_error("release_adapter missing env_id");
    co_return;
  }
  {
    // The config goes first, so new predicts already fail at the lookup while the adapter is being
    // released. Erasing an unknown id does nothing, so releasing a route twice succeeds. Unlike a
    // close, this does not ask which stream resolved the route.
    auto map = co_await lock_now(*state.route_configs);
    map->erase(*key);
  }
  if (state.route_setup) co_await state.route_setup->release_adapter(*key);
  reply.mutable_release_adapter();
}

asio::awaitable<void> answer_close(const ModelServiceState& state, std::uint64_t stream, pb::JoinResponse& reply) {
  // Ends the same way as a stream that breaks off; a stream that resolved nothing simply finds no
  // keys.
  co_await release_stream_routes(state, stream);
  reply.mutable_close();
}

}  // namespace

// Only the routes this stream resolved: a participant's close must not take
// away the routes another stream still serves.
asio::awaitable<void> release_stream_routes(const ModelServiceState& state, std::uint64_t stream) {
  // The keys are copied so that the map lock is not held across the adapter releases, during which
  // other requests can still look up their routes.
  std::vector<std::string> keys;
  {
    auto map = co_await lock_now(*state.route_configs);
    for (const auto& [key, config] : *map) {
      if (config.stream == stream) keys.push_back(key);
    }
  }
  if (state.route_setup) {
    for (const auto& key : keys) co_await state.route_setup->release_adapter(key);
  }
  {
    // The lock was given up in between, so each entry is looked up again and may be gone or
    // changed by now.
    auto map = co_await lock_now(*state.route_configs);
    for (const auto& key : keys) {
      // Resolved again by another stream meanwhile: that stream's now.
      if (auto it = map->find(key); it != map->end() && it->second.stream == stream) map->erase(it);
    }
  }
}

std::optional<std::string> route_config_key(const pb::AdapterContext& context) {
  // An empty id is no route; the callers turn the missing key into an error, so it never becomes a
  // key of the map.
  if (context.env_id().empty()) return std::nullopt;
  return context.env_id();
}

tl::expected<void, std::string> enforce_route_floor(std::string_view edition) {
  if (korvex_proto::is_supported_edition(edition)) return {};
  std::string editions;
  for (const auto& e : korvex_proto::supported_workflow_editions()) {
    // The separator is added only once something is in the list, so a single edition is shown
    // without a comma.
    if (!editions.empty()) editions += ", ";
    editions += korvex_base::quoted(e);
  }
  // The edition comes from the other side and may be of any length, so it is shortened before it
  // goes into the message.
  return tl::unexpected(fmt::format(
      "runtime pinned this route to workflow edition {}, which this model build does not implement (implements [{}])",
      korvex_base::quoted(korvex_base::shortened(edition)), editions));
}

Result<pb::PredictResponse> finish_predict(PredictFrames frames, std::uint64_t lanes,
                                           const korvex_spaces::SpaceSpec& action_space, const ModelRouteContext& context) {
  // Checked apart from the replay frames so that a wrong count in the current frame gets the same
  // text as in a local run: 2 actions for 3 lanes fail with both numbers named.
  if (frames.actions.size() != lanes) {
    return tl::unexpected(model_failure(fmt::format("predict returned {} actions for {} lanes", frames.actions.size(), lanes)));
  }
  // The first frame goes through the same checks and encoding as the replay
  // frames; its count was checked above with its own text.
  std::vector<std::vector<korvex_spaces::SpaceValue>> all;
  // The current frame leads and the replay follows in execution order. A chunk of 4 is 1 current
  // and 3 replay frames and becomes 4 actions, and the receiver depends on that order.
  all.reserve(frames.replay.size() + 1);
  all.push_back(std::move(frames.actions));
  for (auto& frame : frames.replay) all.push_back(std::move(frame));
  // One failing frame fails the whole predict; no partial chunk is sent.
  auto encoded = encode_replay_frames(all, lanes, action_space);
  if (!encoded) return tl::unexpected(std::move(encoded).error());
  pb::PredictResponse response;
  *response.mutable_context() = adapter_context_from(context);
  for (auto& frame : *encoded) *response.add_actions() = std::move(frame);
  return response;
}

// Takes `state` by value, so the coroutine has its own copy across suspensions while the answer
// functions borrow it by reference.
asio::awaitable<pb::JoinResponse> handle_model_request(pb::JoinRequest request, ModelServiceState state,
                                                       Clock::time_point arrival, std::uint32_t in_flight,
                                                       std::uint64_t stream) {
  const auto started = Clock::now();
  pb::JoinResponse reply;
  // Set before anything can fail, so error replies can be matched to their request as well.
  reply.set_request_id(request.request_id());
  Timings t;
  // Each payload is moved out of the request into its answer function. Only the two predict kinds
  // record timings; for the others those fields stay zero and are left out.
  switch (request.kind_case()) {
    case pb::JoinRequest::kResolveAdapter:
      co_await answer_resolve(std::move(*request.mutable_resolve_adapter()), state, stream, reply);
      break;
    case pb::JoinRequest::kPredict:
      co_await answer_predict(std::move(*request.mutable_predict()), state, arrival, t, reply);
      break;
    case pb::JoinRequest::kGroupedPredict:
      co_await answer_grouped(std::move(*request.mutable_grouped_predict()), state, arrival, t, reply);
      break;
    case pb::JoinRequest::kResetAdapter:
      co_await answer_reset(std::move(*request.mutable_reset_adapter()), state, reply);
      break;
    case pb::JoinRequest::kReleaseAdapter:
      co_await answer_release(std::move(*request.mutable_release_adapter()), state, reply);
      break;
    case pb::JoinRequest::kClose:
      co_await answer_close(state, stream, reply);
      break;
    // Also reached when no kind is set. The error is marked recoverable, so one unknown request
    // need not end the session.
    default: {
      auto* error = reply.mutable_error();
      error->set_code(kUnsupported);
      error->set_message("empty or unrecognized Join request (a newer-edition arm this build does not implement?)");
      error->set_is_recoverable(true);
      break;
    }
  }
  // Set after the switch for all kinds; like the durations, a 0 is not sent.
  t.in_flight = in_flight;
  fill_timings(reply, started, t);
  co_return reply;
}

}  // namespace korvex_runtime::model
