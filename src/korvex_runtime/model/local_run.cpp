/*
 * Plays whole episodes in one process. run_local connects and handshakes, turns the handshake into
 * a shared contract, resolves the route, and then hands the environment client and a
 * ModelHandlerRuntimeModel to the runtime driver. Connect, handshake and route resolution run
 * under unless_cancelled, so a cancellation ends the setup early; after that the driver holds the
 * token. While the driver runs, predict_group and reset_adapter take the handler lock only around
 * the handler call. Their failures leave through model_rpc, and run_error turns the driver's final
 * error into the one the caller gets.
 */
#include "korvex_runtime/model/local_run.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "korvex/connect_attempts.hpp"
#include "korvex_grpc/env/client.hpp"
#include "korvex_grpc/ids.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_proto/negotiation.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_runtime/bounded.hpp"
#include "korvex_runtime/hooks/runtime_hooks.hpp"
#include "korvex_runtime/model/local_env.hpp"
#include "korvex_runtime/model/local_errors.hpp"
#include "korvex_runtime/model/wire.hpp"
#include "korvex_runtime/model/worker.hpp"
#include "korvex_runtime/runtime_driver.hpp"

namespace korvex_runtime::model {

namespace pb = ::korvex::model::v1;
using Clock = std::chrono::steady_clock;
using korvex_proto::elapsed_ns;

namespace {

// What predict_group keeps of a request once its observation has moved into the handler: enough to
// check the number of actions and to address the answer.
struct PreparedGroup {
  ModelRouteContext context;
  std::uint64_t lanes = 1;
};

// The group's actions checked, batched and wrapped with its route identity.
Result<pb::PredictResponse> encode_group(PredictFrames frames, const PreparedGroup& group,
                                         const korvex_spaces::SpaceSpec& action_space) {
  // The encoding packs all lanes into one batch, so the count is checked first: 3 actions for 4
  // lanes fail here instead of leaving as a short batch.
  if (frames.actions.size() != group.lanes) {
    return tl::unexpected(
        model_failure(fmt::format("predict returned {} actions for {} lanes", frames.actions.size(), group.lanes)));
  }
  if (auto ok = check_actions_conform(action_space, frames.actions); !ok) return tl::unexpected(std::move(ok).error());
  auto first = korvex_grpc::wire::encode_batched_partial_values(frames.actions, action_space);
  if (!first) return tl::unexpected(model_failure(korvex_grpc::error::to_string(first.error())));
  auto replay = encode_replay_frames(frames.replay, group.lanes, action_space);
  if (!replay) return tl::unexpected(std::move(replay).error());
  ModelAction action;
  // One element per frame, the current one first: 3 replay frames give 4 elements, and a
  // single-step prediction gives 1.
  action.actions.reserve(replay->size() + 1);
  action.actions.push_back(std::move(*first));
  for (auto& frame : *replay) action.actions.push_back(std::move(frame));
  action.context = group.context;
  return model_action_to_endpoint_response(std::move(action));
}

// The operation's value, or none once `cancel` fires first: the operation
// (a connect, a handshake, a route resolution: none of them watches the token
// itself) is then told to stop and left to end on its own, so a peer or a
// configure callable that never answers cannot hold a cancelled run.
template <typename F, typename T = typename korvex_runtime::detail::awaitable_value<std::invoke_result_t<F&>>::type>
asio::awaitable<std::optional<T>> unless_cancelled(F operation, korvex_base::async::CancellationToken cancel) {
  // A token that has already fired means the operation is not started at all.
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto answered = [cancel](korvex_base::async::OneshotReceiver<T>& answer) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // Index 0 is the answer and index 1 the token, so the result tells which of the two ended the
    // wait.
    auto first = co_await (answer.wait() || cancel.cancelled());
    co_return first.index() == 0;
  };
  auto raced = co_await korvex_runtime::race_stoppable(std::move(operation), std::move(answered));
  // An answer already there when the token fired still counts.
  if (raced.value) co_return std::move(raced.value);
  // Neither a value nor a fired token: this must not pass for a cancellation, so it is thrown,
  // while ordinary failures travel inside the operation's own value.
  if (!cancel.is_cancelled()) throw std::runtime_error("operation ended without a result");
  co_return std::nullopt;
}

// Shared by the three cancellable setup steps, so a cancellation reads the same whichever step it
// interrupts.
Error cancelled_before_route() {
  return Error::internal(fmt::format("local run cancelled before its route started: {}", kCancelReason));
}

}  // namespace

// Returns one entry per request, in request order, whatever fails. Only requests that convert
// reach the handler, and a cursor matches its results back to their slots. With requests A, B and
// C where B does not convert, the handler gets A and C; results[0] answers A, B keeps its
// conversion error, and results[1] answers C.
asio::awaitable<GroupedPrediction> ModelHandlerRuntimeModel::predict_group(std::vector<pb::PredictRequest> requests) {
  const auto start = Clock::now();
  GroupedPrediction out;
  out.reserve(requests.size());
  // Without an action space no answer could be encoded, so every request fails before the handler
  // is locked. The loop keeps the one-entry-per-request rule here too.
  if (!contract_ || !contract_->action_space) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      out.push_back(tl::unexpected(model_rpc(model_failure("model route contract missing action space"))));
    }
    co_return out;
  }
  // Refers into the contract that contract_ keeps alive, so this object must outlive the awaits
  // below.
  const korvex_spaces::SpaceSpec& action_space = *contract_->action_space;
  // A converted group, or its conversion error.
  std::vector<Result<PreparedGroup>> prepared;
  prepared.reserve(requests.size());
  std::vector<ModelObservation> observations;
  for (auto& request : requests) {
    auto observation = model_observation_from_endpoint_request(std::move(request));
    if (!observation) {
      // The failed request keeps its place in `prepared` but adds nothing to `observations`; the
      // cursor further down relies on that.
      prepared.push_back(tl::unexpected(std::move(observation).error()));
      continue;
    }
    observation->contract = contract_;
    // One lane per episode, and at least one: 4 episodes give 4 lanes, an empty list gives 1.
    observation->lanes = std::max<std::uint64_t>(observation->context.episodes.size(), 1);
    // The context is copied here because the next line moves the observation away; in the other
    // order the response would lose its route identity.
    prepared.push_back(PreparedGroup{observation->context, observation->lanes});
    observations.push_back(std::move(*observation));
  }
  // Covers the conversion of all requests together. The wait for the handler lock comes after it
  // and shows up only in the endpoint total.
  const std::uint64_t decode_ns = elapsed_ns(start);
  std::vector<Result<PredictFrames>> results;
  std::uint64_t user_ns = 0;
  std::uint64_t adapter_ns = 0;
  std::optional<HeldState> held;
  {
    // The lock lives only in this block, so encoding below does not keep other users of the
    // handler waiting.
    auto locked = co_await handler_->lock();
    ModelHandler& handler = **locked;
    const auto user_start = Clock::now();
    results = co_await handler.predict_grouped(std::move(observations));
    user_ns = elapsed_ns(user_start);
    // Read while the lock is still held, so no other locked call can come between the predict and
    // its figures. Reading also resets the counter, so this time is not charged to a later call.
    adapter_ns = handler.take_adapter_ns();
    held = handler.held_state();
  }
  const auto encode_start = Clock::now();
  std::size_t cursor = 0;
  for (auto& group : prepared) {
    if (!group) {
      out.push_back(tl::unexpected(model_rpc(std::move(group).error())));
      continue;
    }
    // A handler that answers too few groups costs the remaining ones an error each instead of a
    // read past the end.
    if (cursor >= results.size()) {
      out.push_back(tl::unexpected(model_rpc(model_failure("predict_grouped returned fewer results than prepared groups"))));
      continue;
    }
    // The cursor advances for a failed result as well, since a failure also takes up its group's
    // slot.
    auto& result = results[cursor++];
    if (!result) {
      out.push_back(tl::unexpected(model_rpc(std::move(result).error())));
      continue;
    }
    auto response = encode_group(std::move(*result), *group, action_space);
    if (!response) {
      out.push_back(tl::unexpected(model_rpc(std::move(response).error())));
      continue;
    }
    RuntimeModelPrediction prediction;
    prediction.response = std::move(*response);
    // Decode, user and adapter time belong to the whole batch and are repeated in each prediction.
    // The total and the encode time are running values: if the first group encodes in 2 ms and the
    // second in 3 ms, they report 2 ms and 5 ms. Adding them up over the groups would count time
    // twice.
    prediction.phases.endpoint_total_ns = elapsed_ns(start);
    prediction.phases.endpoint.decode_ns = decode_ns;
    prediction.phases.endpoint.user_ns = user_ns;
    prediction.phases.endpoint.encode_ns = elapsed_ns(encode_start);
    prediction.phases.endpoint.adapter_ns = adapter_ns;
    if (held) {
      // The field has 32 bits and the count 64, so a larger count is reported as 4294967295
      // instead of wrapping to a small number.
      prediction.phases.endpoint.held_episodes = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(held->episodes, std::numeric_limits<std::uint32_t>::max()));
      prediction.phases.endpoint.held_state_bytes = held->bytes;
    }
    out.push_back(std::move(prediction));
  }
  co_return out;
}

asio::awaitable<tl::expected<void, RuntimeError>> ModelHandlerRuntimeModel::reset_adapter(
    pb::ResetAdapterRequest request) {
  // A request without a context is passed on with an empty env id, not refused here.
  std::string env_id = request.has_context() ? request.context().env_id() : std::string();
  std::vector<std::string> episode_ids(std::make_move_iterator(request.mutable_episode_ids()->begin()),
                                       std::make_move_iterator(request.mutable_episode_ids()->end()));
  Result<void> reset;
  {
    auto locked = co_await handler_->lock();
    // An empty episode list is passed on too; for the handler it means clearing the route's whole
    // history.
    reset = co_await (*locked)->reset_adapter(std::move(env_id), std::move(episode_ids));
  }
  if (!reset) co_return tl::unexpected(model_rpc(std::move(reset).error()));
  co_return tl::expected<void, RuntimeError>{};
}

tl::expected<void, std::string> check_lockstep_chunks(std::uint64_t num_envs, bool subset_step,
                                                      std::uint32_t execution_horizon) {
  // All three conditions must hold. Four environments without subset stepping and a horizon of 8
  // are refused; one environment, a horizon of 1, or subset stepping each lets the run through.
  if (num_envs >= 2 && !subset_step && execution_horizon >= 2) {
    return tl::unexpected(fmt::format(
        "execution_horizon={} cannot be combined with a lockstep vector env (num_envs={}): chunk replay is "
        "whole-batch, so one lane's episode end discards every lane's buffered frames. Use num_envs=1, a lane "
        "endpoint, or execution_horizon=1.",
        execution_horizon, num_envs));
  }
  return {};
}

// `options` is a reference that is read after suspensions, up to the release at the end, so the
// caller must keep it alive until the coroutine has finished.
asio::awaitable<Result<RuntimeReport>> run_local(SharedHandler handler, const RunLocalOptions& options,
                                                 korvex_base::async::CancellationToken cancel) {
  const std::string address = korvex::address::to_string(options.env_address);
  // Arguments named, not temporaries inside the co_await: g++ 12 destroys
  // such temporaries twice.
  auto connect = [address]() { return korvex_grpc::env::EnvClient::connect_with_token(address, std::string()); };
  auto connected = co_await unless_cancelled(std::move(connect), cancel);
  // Two layers: an empty optional is a cancellation, while an error inside it is the connect's own
  // failure.
  if (!connected) co_return tl::unexpected(cancelled_before_route());
  if (!*connected) co_return tl::unexpected(korvex::error::from_transport(std::move(*connected).error()));
  // Shared because the handshake operation, the driver's environment and the final release all use
  // it, and an abandoned handshake may outlast this function.
  auto client = std::make_shared<korvex_grpc::env::EnvClient>(std::move(**connected));
  auto shake = [client]() { return client->handshake(); };
  auto handshaken = co_await unless_cancelled(std::move(shake), cancel);
  if (!handshaken) co_return tl::unexpected(cancelled_before_route());
  auto& handshake = *handshaken;
  if (!handshake) {
    co_return tl::unexpected(korvex::connect_handshake_error(
        std::move(handshake).error(), korvex_grpc::helpers::address::shown_address(client->address())));
  }
  const auto caps = handshake->capabilities.find("subset_step");
  // Only the exact "on" value counts; a missing capability or another value makes the environment
  // a lockstep one.
  const bool subset_step = caps != handshake->capabilities.end() && caps->second == korvex_proto::kCapabilityOn;
  auto contract = korvex_grpc::wire::env_contract_from_proto(handshake->env_contract);
  if (!contract) {
    co_return tl::unexpected(
        Error::internal(fmt::format("invalid spaces spec from env: {}", korvex_grpc::error::to_string(contract.error()))));
  }
  if (!contract->action_space) {
    co_return tl::unexpected(Error::internal("env contract has no action_space; a model cannot encode actions without it"));
  }
  // Read-only from here on, as the route setup and the model share this one contract.
  auto shared_contract = std::make_shared<const korvex_spaces::EnvContract>(std::move(*contract));
  // The route is resolved under this id and the session spec carries the same one. Routes are
  // keyed by it, so the two must agree.
  const std::string env_id = korvex_grpc::mint_id();
  const std::string session_id = fmt::format("local-{}", ::getpid());
  // A handshake that reports 0 environments is run as 1.
  const std::uint64_t num_envs = std::max<std::uint64_t>(handshake->num_envs, 1);
  // Checked before the route is resolved, so a refused combination leaves no route behind in the
  // handler.
  if (auto ok = check_lockstep_chunks(num_envs, subset_step, options.execution_horizon()); !ok) {
    co_return tl::unexpected(Error::internal(std::move(ok).error()));
  }
  bool history_negotiated = false;
  std::shared_ptr<ModelRouteSetup> setup;
  {
    // The lock is held just long enough to fetch the setup handle. Resolving may take long or be
    // abandoned on cancellation, and must not keep the handler locked.
    auto locked = co_await handler->lock();
    setup = (*locked)->route_setup();
  }
  if (setup) {
    auto resolve = [setup, env_id, shared_contract, horizon = options.execution_horizon()]() {
      // The last argument offers observation history to the route; it counts as negotiated only if
      // the route's needs ask for it. Without a route setup it stays off.
      return setup->resolve_adapter(env_id, shared_contract, horizon, true);
    };
    auto resolved = co_await unless_cancelled(std::move(resolve), cancel);
    if (!resolved) co_return tl::unexpected(cancelled_before_route());
    auto& needs = *resolved;
    if (!needs) co_return tl::unexpected(std::move(needs).error());
    history_negotiated = needs->history.has_value();
  }

  RuntimeSessionSpec spec;
  spec.session_id = session_id;
  spec.env_id = env_id;
  spec.env_component_id = std::string(kLocalEnvComponent);
  spec.model_component_id = std::string(kLocalModelComponent);
  spec.workflow_edition = handshake->workflow_edition;
  spec.env_contract = korvex_grpc::wire::env_contract_to_proto(*shared_contract);
  spec.num_envs = num_envs;
  spec.max_episodes = options.max_episodes;
  spec.trial_index_base = options.trial_index_base;
  spec.max_episode_steps = options.max_episode_steps;
  spec.max_episode_seconds = options.max_episode_seconds;
  spec.episode_seeds = options.episode_seeds();
  spec.close_env = options.close_env;
  spec.subset_step = subset_step;
  spec.reset_timeout = options.timeouts.reset;
  spec.predict_timeout = options.timeouts.predict;
  spec.step_timeout = options.timeouts.step;
  spec.close_timeout = options.timeouts.close;
  spec.telemetry_interval = korvex_base::Duration::from_secs(1);

  ModelHandlerRuntimeModel model(handler, shared_contract);
  // Must come before the model is moved into the driver, after which this function can no longer
  // reach it.
  model.set_history_negotiated(history_negotiated);
  EnvClientRuntimeEnv env(client);
  hooks::SharedHooks hooks = std::make_shared<hooks::NoopRuntimeHooks>();
  RuntimeDriver driver(std::move(spec), std::move(env), std::optional<ModelHandlerRuntimeModel>(std::move(model)),
                       std::move(hooks));
  std::string reason(kCancelReason);
  // A caller that drives its own waits (a thread of its own running this
  // run) polls the stream itself, for every group of lanes at once; what
  // other threads hand the run meanwhile (a predict's answer) wakes that
  // poll.
  auto report = co_await std::move(driver).run_with_cancellation_reason(std::move(cancel), std::move(reason));
  // A run that has returned has ended its Join session, whether or not it
  // closed the environment: the next run is admitted at once.
  co_await release_env_client(*client, options.timeouts.close);
  // Looked at only after the client has been released, so a failed run gives up its session as
  // well.
  if (!report) co_return tl::unexpected(run_error(std::move(report).error()));
  co_return std::move(*report);
}

}  // namespace korvex_runtime::model
