// The model side of a route's loop: observations become the groups' next
// predict requests, waiting groups share one grouped predict, and its answer
// fills the groups' chunk queues, one action frame per environment step.
#include <algorithm>
#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "korvex_runtime/driver/internal/guarded_call.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"
#include "korvex_runtime/driver/internal/route_log.hpp"

namespace korvex_runtime::driver {

namespace {

using korvex::model::v1::AdapterContext;

// Runs one grouped predict as a coroutine on the route's strand, started by dispatch_predict. It
// owns the requests and the model handle until it ends and reports through the oneshot: the result
// is an answer, a timeout error or a protocol error, and the model goes back with each of them.
asio::awaitable<void> grouped_predict(std::vector<PredictRequest> requests, std::vector<RequestContext> contexts,
                                      std::shared_ptr<ModelSide> model, RuntimeError timeout_error,
                                      korvex_base::Duration timeout, std::string model_component_id,
                                      korvex_base::async::OneshotSender<PredictOutcome> outcome_tx,
                                      TaskSet::Waker waker) {
  // The loop is woken after the outcome is there, or after the slot has
  // closed without one (the sender is destroyed first).
  struct WakeOnExit {
    TaskSet::Waker waker;
    // Locals are destroyed in reverse order, so tx, declared below, is gone before this destructor
    // wakes the loop. Declaring it above tx would let the loop wake while the slot still looked
    // pending.
    ~WakeOnExit() { waker.wake(); }
  } wake_on_exit{std::move(waker)};
  auto tx = std::move(outcome_tx);
  const auto start = Clock::now();
  // The result starts out as the timeout error and is replaced only when an answer arrives or an
  // exception is caught, so an empty return from call_within needs no branch of its own. The model
  // is copied here because the call below needs it too.
  PredictOutcome outcome{std::move(contexts), model, {}, std::move(timeout_error)};
  auto call = [model, requests = std::move(requests)]() mutable { return model->predict_group(std::move(requests)); };
  try {
    auto answer = co_await call_within(std::move(call), timeout);
    if (answer) outcome.result = std::move(*answer);
  } catch (const std::exception& e) {
    outcome.result = RuntimeError::protocol(
        fmt::format("model endpoint {} grouped predict failed: {}", model_component_id, e.what()));
  }
  outcome.elapsed = korvex_base::Duration::from_chrono(Clock::now() - start);
  (void)tx.send(std::move(outcome));
}

// Both absent, or both present and equal byte for byte.
bool same_identity(const std::optional<AdapterContext>& request, const korvex::model::v1::PredictResponse& response) {
  // With either side missing, the result is true only if both are missing; a context on just one
  // side is a mismatch.
  if (!request || !response.has_context()) return !request && !response.has_context();
  const AdapterContext& answer = response.context();
  return request->session_id() == answer.session_id() && request->env_id() == answer.env_id() &&
         request->request_id() == answer.request_id();
}

RuntimeError no_actions(const Route& route) {
  return RuntimeError::protocol(fmt::format("model endpoint {} returned a predict response with no actions",
                                            route.state.model_component_id()));
}

hooks::ObservationEmittedEvent observation_event(const Route& route, hooks::RuntimeEnvContext context,
                                                 RouteSnapshot snapshot, bool from_reset,
                                                 const std::optional<Leaves>& leaves, std::optional<InfoMap> infos,
                                                 std::size_t num_envs) {
  // The step is read before the snapshot is moved into fill_group_event. Both observation fields
  // start out equal; observe later replaces only `observation` with the transformed value.
  hooks::ObservationEmittedEvent event;
  const std::int64_t step = snapshot.steps;
  fill_group_event(event, route, std::move(context), std::move(snapshot), step);
  event.num_envs = static_cast<std::uint32_t>(std::min<std::size_t>(num_envs, UINT32_MAX));
  event.from_reset = from_reset;
  event.observation_space = route.d.observation_space;
  if (leaves) {
    event.observation = space_value(*leaves);
    event.received_observation = event.observation;
  }
  event.infos = std::move(infos);
  return event;
}

}  // namespace

// A null value gives nullopt, which keeps "no observation" apart from an observation that has no
// leaves.
std::optional<Leaves> value_leaves(const SpaceValue* value) {
  if (!value) return std::nullopt;
  return Leaves(value->leaves().begin(), value->leaves().end());
}

// Takes the leaves by value so that each one can be moved into the message; a caller that still
// needs its own passes a copy, as observe does.
SpaceValue space_value(Leaves leaves) {
  SpaceValue value;
  for (auto& leaf : leaves) value.add_leaves(std::move(leaf));
  return value;
}

// Tests the same conditions under which dispatch_predict gets past its early returns: no grouped
// predict in flight, the model at hand and at least one group with a queued request.
bool predict_due(const Route& route) {
  if (route.predict || !route.d.model) return false;
  return std::any_of(route.groups.begin(), route.groups.end(),
                     [](const Group& g) { return std::holds_alternative<PredictQueued>(g.prediction); });
}

// Moves the requests of the chosen waiting groups into one grouped predict and fills
// route.predict. Since the model handle leaves with the task, a second dispatch returns at once
// until on_predict_outcome has put it back.
void dispatch_predict(Route& route, bool nothing_in_flight) {
  if (route.predict || !route.d.model) return;
  std::vector<std::size_t> waiting;
  std::size_t busy = 0;
  for (std::size_t i = 0; i < route.groups.size(); ++i) {
    // Indices are added in ascending order, which the binary search below relies on.
    if (std::holds_alternative<PredictQueued>(route.groups[i].prediction)) waiting.push_back(i);
    const GroupState s = route.groups[i].state;
    if (s == GroupState::Stepping || s == GroupState::Resetting) ++busy;
  }
  if (waiting.empty()) return;

  std::vector<std::size_t> plan;
  // The scheduler's plan is filtered down to waiting groups, each taken once. With groups 0 and 2
  // waiting, a plan of 2, 2, 5 becomes just 2. A repeated index would otherwise reach std::get
  // after its group had already turned to PredictInFlight, and that throws.
  for (std::size_t i : route.d.scheduler->plan(waiting, busy)) {
    const bool is_waiting = std::binary_search(waiting.begin(), waiting.end(), i);
    const bool repeated = std::find(plan.begin(), plan.end(), i) != plan.end();
    if (is_waiting && !repeated) plan.push_back(i);
  }
  if (plan.empty()) {
    // An empty plan means holding back for groups that are still busy. With nothing in flight no
    // later event would bring the loop back here, so all waiting groups are sent instead.
    if (!nothing_in_flight) return;
    plan = waiting;
  }

  std::vector<PredictRequest> requests;
  std::vector<RequestContext> contexts;
  std::int64_t step = 0;
  bool first = true;
  for (std::size_t i : plan) {
    Group& group = route.groups[i];
    // The request is moved out and the state set to in flight. The copy that observe kept in
    // prepared_request remains, so the group can ask again if this answer turns stale.
    PredictRequest request = std::move(std::get<PredictQueued>(group.prediction).request);
    group.prediction = PredictInFlight{false};
    const std::int64_t group_step = route.state.steps_at(group.lanes);
    // The timeout error names the furthest step among the planned groups: for groups at steps 12
    // and 40 it says 40. The first group sets the value outright.
    step = first ? group_step : std::max(step, group_step);
    first = false;
    RequestContext context;
    if (request.has_context()) context.context = request.context();
    context.group = i;
    context.request_bytes = request.ByteSizeLong();
    contexts.push_back(std::move(context));
    requests.push_back(std::move(request));
  }

  const RuntimeSessionSpec& spec = route.d.spec;
  auto timeout_error = RuntimeError::operation_timeout(route.state.env_id(), route.state.model_component_id(),
                                                       kModelPredict, step, spec.predict_timeout);
  auto [tx, rx] = korvex_base::async::make_oneshot<PredictOutcome>();
  auto stop = std::make_shared<asio::cancellation_signal>();
  // This move leaves route.d.model null for as long as the call runs; the task hands the handle
  // back inside its outcome.
  auto task = grouped_predict(std::move(requests), std::move(contexts), std::move(route.d.model),
                              std::move(timeout_error), spec.predict_timeout, route.state.model_component_id(),
                              std::move(tx), route.tasks.waker());
  // The completion handler captures the signal, so the signal and its slot outlive the coroutine
  // even if the route drops its PredictSlot first. The exception is ignored because the closed
  // oneshot already tells the loop that no outcome came.
  asio::co_spawn(route.strand, std::move(task), asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  route.predict = PredictSlot{std::move(rx), std::move(stop)};
}

// Takes in the answer of one grouped predict. The model handle is restored before the first
// possible return, so the route has it again on the error paths too. An error for the whole call
// or for a single request is returned to the caller.
Result on_predict_outcome(Route& route, PredictOutcome outcome) {
  route.d.model = std::move(outcome.model);
  if (auto* error = std::get_if<RuntimeError>(&outcome.result)) return tl::unexpected(std::move(*error));
  auto& results = std::get<GroupedPrediction>(outcome.result);
  const std::string& model_id = route.state.model_component_id();
  // Results and contexts are paired by position below, so their counts must agree first.
  if (results.size() != outcome.contexts.size())
    return tl::unexpected(RuntimeError::protocol(fmt::format("model endpoint {} answered {} of {} grouped predicts",
                                                             model_id, results.size(), outcome.contexts.size())));

  for (std::size_t k = 0; k < results.size(); ++k) {
    const RequestContext& context = outcome.contexts[k];
    if (!results[k]) return tl::unexpected(std::move(results[k]).error());
    RuntimeModelPrediction& prediction = *results[k];
    // The echoed identity must match the request's, or the actions of one group could be played in
    // another.
    if (!same_identity(context.context, prediction.response))
      return tl::unexpected(
          RuntimeError::route_identity(model_id, context.context ? context.context->request_id() : std::string()));
    if (k == 0) {
      // One telemetry record covers the whole call, taken from the first result. With several
      // results their number is the group size; with a single one, the size reported in the
      // prediction is used, if there is one.
      std::optional<std::uint64_t> group_size = prediction.group_size;
      if (results.size() != 1) group_size = results.size();
      telemetry::record_op(*route.telemetry, "model.predict", "model", outcome.elapsed, prediction.phases,
                           context.request_bytes, prediction.response.ByteSizeLong(), group_size);
    }
    if (prediction.response.actions_size() == 0) return tl::unexpected(no_actions(route));
    Chunk chunk;
    for (const auto& action : prediction.response.actions()) {
      auto frame = value_leaves(&action);
      if (frame) chunk.push_back(std::move(*frame));
    }
    // A chunk without frames would leave the group with nothing to step and
    // nothing to ask for: the route could only stall.
    if (chunk.empty()) return tl::unexpected(no_actions(route));

    if (context.group >= route.groups.size()) continue;
    Group& group = route.groups[context.group];
    // Taking the state leaves the group at PredictIdle, so a branch below writes a new state only
    // where one is needed.
    PredictState taken = std::exchange(group.prediction, PredictIdle{});
    if (auto* in_flight = std::get_if<PredictInFlight>(&taken)) {
      if (!in_flight->stale) {
        // An answer that is still wanted fills an empty queue directly. If frames are left to
        // play, it waits as PredictReady so that the old chunk is finished first.
        if (group.chunk_queue.empty()) {
          group.chunk_queue = std::move(chunk);
        } else {
          group.prediction = PredictReady{std::move(chunk)};
        }
      } else if (group.state == GroupState::Idle && group.prepared_request && group.chunk_queue.empty()) {
        // The stale chunk is dropped. An idle group with no frames asks again with its latest
        // prepared request; a group that is stepping or resetting stays at PredictIdle, and
        // observe queues a request when its next observation comes.
        group.prediction = PredictQueued{*group.prepared_request};
      }
    } else {
      // The group was no longer waiting for this answer, for instance because finish_on_budget had
      // set it to PredictIdle, so its state is put back and the chunk is dropped.
      group.prediction = std::move(taken);
    }
  }
  return {};
}

// Turns a new observation into the group's next predict request, letting the hooks transform it
// first, and leaves the group idle. The request is queued only when the group has neither frames
// to play nor a prediction pending.
asio::awaitable<Result> observe(Route& route, std::size_t index, std::optional<Leaves> leaves,
                                std::optional<InfoMap> infos, bool step_observation, bool from_reset) {
  Group& group = route.groups[index];
  std::optional<SpaceValue> observation;
  if (leaves) observation = space_value(*leaves);
  PredictRequest request = route.state.predict_request_at(group.lanes, std::move(observation), step_observation);
  if (!route.d.hooks->listens(hooks::HookOp::TransformObservation) &&
      !route.d.hooks->listens(hooks::HookOp::ObservationEmitted)) {
    // The request already holds the observation a pass-through transform
    // would give back.
    record_skipped_transform(route, "runner.transform_observation");
  } else {
    auto context = route.state.group_context(group.lanes, group.per_lane);
    RouteSnapshot snapshot = route.state.snapshot_at(group.lanes);
    hooks::ObservationEmittedEvent event = observation_event(route, std::move(context), std::move(snapshot), from_reset,
                                                             leaves, std::move(infos), group.env_indices.size());

    // The transform hook consumes a copy, because the event itself goes on to the
    // observation_emitted hook with the transformed observation filled in.
    hooks::ObservationEmittedEvent copy = event;
    auto call = route.d.hooks->transform_observation(std::move(copy));
    auto transformed =
        co_await timed_transform(route, hooks::HookOp::TransformObservation, "runner.transform_observation", std::move(call));
    if (!transformed) co_return tl::unexpected(std::move(transformed).error());
    if (*transformed) {
      *request.mutable_observation() = **transformed;
    } else {
      // A transform that returns no observation also takes it out of the request.
      request.clear_observation();
    }
    event.observation = std::move(*transformed);

    auto emitted = route.d.hooks->observation_emitted(std::move(event));
    co_await notify(route, hooks::HookOp::ObservationEmitted, std::move(emitted));
  }

  // The group may only be looked at again after the awaits above.
  Group& g = route.groups[index];
  if (route.d.history_negotiated) {
    request.set_step(static_cast<std::int64_t>(std::min<std::uint64_t>(g.steps, INT64_MAX)));
    // While frames remain, the model is not asked, so the observation is kept as a history row.
    // With a chunk of four frames, one taken per step, the first three observations become rows
    // and the fourth request carries them along.
    if (!g.chunk_queue.empty()) {
      if (g.history_rows.size() >= kMaxHistoryRows)
        co_return tl::unexpected(RuntimeError::protocol(
            fmt::format("route {} buffered {} observation-history rows without a predict: the model endpoint "
                        "returned a chunk longer than any execution horizon the runtime supports",
                        route.state.env_id(), g.history_rows.size())));
      korvex::model::v1::ObservationHistoryFrame row;
      if (request.has_observation()) *row.mutable_observation() = request.observation();
      *row.mutable_episode_info() = request.episode_info();
      row.set_step(request.step());
      g.history_rows.push_back(std::move(row));
    } else if (!g.history_rows.empty()) {
      const std::size_t rows = g.history_rows.size();
      for (auto& row : g.history_rows) *request.add_history() = std::move(row);
      g.history_rows.clear();
      auto agg = telemetry::lock_agg(*route.telemetry);
      agg->record("model.predict", "model", static_cast<double>(rows), "history.rows", telemetry::Unit::Count);
    }
  }
  // The copy must be made before the request is moved into the queue below. It is stored even when
  // nothing is queued, as on_predict_outcome may need it after a stale answer.
  g.prepared_request = request;
  g.state = GroupState::Idle;
  if (g.chunk_queue.empty() && std::holds_alternative<PredictIdle>(g.prediction))
    g.prediction = PredictQueued{std::move(request)};
  co_return Result{};
}

}  // namespace korvex_runtime::driver
