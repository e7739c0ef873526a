// Both ends of an environment step: turning one buffered action frame of
// every idle group into a step task under the step timeout, and taking a
// finished step or reset task back (the handle returned to its group, the
// operation's telemetry, a reset reply's episodes and observation).
#include <utility>

#include <fmt/format.h>

#include "korvex_runtime/driver/internal/guarded_call.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"
#include "korvex_runtime/driver/internal/route_log.hpp"
#include "korvex_base/saturating.hpp"
#include "korvex_runtime/episodes.hpp"

namespace korvex_runtime::driver {

namespace {

using korvex::env::v1::StepRequest;

// Makes one step call under the deadline. The outcome carries the environment handle back even
// after a timeout, because the group gave its handle up and gets it again only from
// on_env_outcome.
asio::awaitable<EnvOutcome> step_task(std::shared_ptr<EnvSide> env, StepRequest request,
                                      korvex_base::Duration timeout, RuntimeError timeout_error, std::size_t group,
                                      std::uint64_t request_bytes) {
  const auto start = Clock::now();
  // Moving the request out makes this callable good for one call. It holds its own reference to
  // the side, apart from the one returned in the outcome.
  auto call = [env, request = std::move(request)]() mutable { return env->step(std::move(request)); };
  auto reply = co_await call_within(std::move(call), timeout);
  // The result starts out as the timeout error and is replaced only when a reply came in time. A
  // reply that is itself an error also replaces it, so the environment's own failure is not
  // reported as a timeout.
  StepOutcome outcome{env, tl::unexpected(std::move(timeout_error)),
                      korvex_base::Duration::from_chrono(Clock::now() - start), group, request_bytes};
  if (reply) outcome.result = std::move(*reply);
  co_return EnvOutcome(std::move(outcome));
}

// The group's next frame, taking a parked chunk when the queue ran empty.
std::optional<ActionFrame> next_frame(Group& group) {
  if (group.chunk_queue.empty()) {
    auto* ready = std::get_if<PredictReady>(&group.prediction);
    if (!ready) return std::nullopt;
    group.chunk_queue = std::move(ready->chunk);
    // The prediction goes back to idle even when the parked chunk turns out to be empty, so an
    // empty chunk is used up and a new prediction can be queued.
    group.prediction = PredictIdle{};
    if (group.chunk_queue.empty()) return std::nullopt;
  }
  ActionFrame frame = std::move(group.chunk_queue.front());
  group.chunk_queue.pop_front();
  return frame;
}

// Expects outcome.result to hold a reply, which on_env_outcome checks first. Episodes are started,
// and their hooks awaited, before the observation is handed to observe.
asio::awaitable<Result> on_reset_reply(Route& route, std::size_t index, ResetOutcome& outcome) {
  Group& group = route.groups[index];
  RuntimeEnvReset& reply = *outcome.result;
  StagedReset staged = std::move(group.staged_reset).value_or(StagedReset{});
  // value_or moves the contents out but leaves the optional engaged, so it is cleared here to keep
  // a later reset from picking up the moved-from value.
  group.staged_reset.reset();
  auto context = route.state.group_context(group.lanes, group.per_lane);
  if (outcome.initial) {
    hooks::LogEvent event;
    event.session_id = route.state.session_id();
    event.context = context;
    // The ids are counted here because start_episodes_at below takes them away.
    event.message = fmt::format("env reset complete in {:.0f}ms ({} episode(s) ready)",
                                telemetry::millis(outcome.elapsed), staged.episode_ids.size());
    event.source = "runtime";
    event.level = 1;
    auto call = route.d.hooks->log(std::move(event));
    co_await notify(route, hooks::HookOp::Log, std::move(call));
  }
  // The group is looked up by index again after the awaits, so nothing here relies on the earlier
  // reference surviving a suspension.
  std::vector<std::size_t> lanes = route.groups[index].lanes;
  auto started = route.state.start_episodes_at(lanes, std::move(staged.episode_ids), !outcome.initial, staged.ordinals);
  co_await invoke_started_episodes(route, std::move(started), context);
  // Set after the started-episode hooks finish, so their time does not count towards the round.
  route.groups[index].round_started = Clock::now();
  auto leaves = value_leaves(reply.response.has_observation() ? &reply.response.observation() : nullptr);
  std::optional<InfoMap> infos;
  if (reply.response.has_infos()) infos = std::move(*reply.response.mutable_infos());
  co_return co_await observe(route, index, std::move(leaves), std::move(infos), false, true);
}

}  // namespace

// Makes one pass over the groups and spawns at most one step for each. Busy groups and groups
// without a frame are passed over. A failed transform ends the pass at once: its frame is already
// off the queue, and steps spawned earlier in the pass keep running.
asio::awaitable<Result> dispatch_steps(Route& route) {
  const RuntimeSessionSpec& spec = route.d.spec;
  for (std::size_t index = 0; index < route.groups.size(); ++index) {
    Group& group = route.groups[index];
    if (group.state != GroupState::Idle) continue;
    auto frame = next_frame(group);
    if (!frame) continue;

    // The frame for this step is already off the queue, so the lead counts the frames left after
    // it. With a lead of 2 and a chunk of 5, the sizes seen are 4, 3, 2, and the next prediction
    // is queued with the third frame. The idle check prevents a second request while one is queued
    // or a chunk is parked; a lead of 0 turns this off.
    if (route.d.prefetch_lead != 0 && group.chunk_queue.size() <= route.d.prefetch_lead &&
        std::holds_alternative<PredictIdle>(group.prediction) && group.prepared_request)
      group.prediction = PredictQueued{*group.prepared_request};

    const std::int64_t step = korvex_base::saturating_add(route.state.steps_at(group.lanes), std::int64_t{1});
    std::optional<SpaceValue> action;
    // A listener on either hook is enough to take the longer path, since the notification reports
    // the result of the transform.
    if (!route.d.hooks->listens(hooks::HookOp::TransformAction) &&
        !route.d.hooks->listens(hooks::HookOp::ActionReceived)) {
      action = space_value(std::move(*frame));
      record_skipped_transform(route, "runner.transform_action");
    } else {
      auto context = route.state.group_context(group.lanes, group.per_lane);
      hooks::ActionReceivedEvent event;
      fill_group_event(event, route, std::move(context), route.state.snapshot_at(group.lanes), step);
      event.action_space = route.d.action_space;
      event.action = space_value(std::move(*frame));
      // Keeps the model's action as it came. The transform replaces only event.action, so the
      // notification shows both.
      event.received_action = event.action;

      hooks::ActionReceivedEvent copy = event;
      auto call = route.d.hooks->transform_action(std::move(copy));
      auto transformed =
          co_await timed_transform(route, hooks::HookOp::TransformAction, "runner.transform_action", std::move(call));
      if (!transformed) co_return tl::unexpected(std::move(transformed).error());
      event.action = std::move(*transformed);

      hooks::ActionReceivedEvent received = event;
      auto notice = route.d.hooks->action_received(std::move(received));
      co_await notify(route, hooks::HookOp::ActionReceived, std::move(notice));
      action = std::move(event.action);
    }

    // Looked up again because the hooks above may have suspended this coroutine.
    Group& g = route.groups[index];
    StepRequest request;
    if (!g.all_lanes)
      for (std::uint32_t e : g.env_indices) request.add_env_indices(e);
    // Pending rolls are read but not cleared here; the request simply carries the new ids for
    // those lanes.
    for (auto& id : episode_ids_with_roll(route.state.episode_ids_at(g.lanes), g.env_indices, g.pending_rolls))
      request.add_episode_ids(std::move(id));
    if (action) *request.mutable_action() = std::move(*action);
    request.set_timeout_ms(timeout_millis(spec.step_timeout));
    // Measured before the request is moved into the task.
    const std::uint64_t request_bytes = request.ByteSizeLong();

    auto timeout_error = RuntimeError::operation_timeout(route.state.env_id(), route.state.env_component_id(),
                                                         kEnvStep, step, spec.step_timeout);
    // The group holds no handle while its step is in flight. The state changes before the spawn,
    // so a later pass skips this group until its outcome has been handled.
    std::shared_ptr<EnvSide> env = std::move(g.env);
    g.state = GroupState::Stepping;
    route.tasks.spawn(
        step_task(std::move(env), std::move(request), spec.step_timeout, std::move(timeout_error), index, request_bytes));
  }
  co_return Result{};
}

asio::awaitable<Result> on_env_outcome(Route& route, EnvOutcome outcome) {
  if (auto* step = std::get_if<StepOutcome>(&outcome)) {
    const std::size_t index = step->group;
    if (index >= route.groups.size()) co_return Result{};
    // The handle goes back before the result is checked, so a failed step does not leave the group
    // without one.
    route.groups[index].env = std::move(step->env);
    if (!step->result) co_return tl::unexpected(std::move(step->result).error());
    // Recorded before the reply is moved into on_step. Failed calls return above and leave no
    // entry here.
    telemetry::record_op(*route.telemetry, "env.step", "env", step->elapsed, step->result->phases,
                         step->request_bytes, step->result->response.ByteSizeLong());
    co_return co_await on_step(route, index, std::move(*step->result));
  }
  auto& reset = std::get<ResetOutcome>(outcome);
  const std::size_t index = reset.group;
  if (index >= route.groups.size()) co_return Result{};
  route.groups[index].env = std::move(reset.env);
  if (!reset.result) co_return tl::unexpected(std::move(reset.result).error());
  telemetry::record_op(*route.telemetry, "env.reset", "env", reset.elapsed, reset.result->phases,
                       reset.request_bytes, reset.result->response.ByteSizeLong());
  co_return co_await on_reset_reply(route, index, reset);
}

}  // namespace korvex_runtime::driver
