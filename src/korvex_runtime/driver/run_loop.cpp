// One route from validation to its result: set-up, the loop that resets,
// steps and predicts until the requested episodes are done (or cancellation
// or an error ends it), the final telemetry, the shutdown and the closing
// hooks.
#include <algorithm>
#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvex_base/async/idle_turn.hpp"
#include "korvex_base/async/waking_executor.hpp"
#include "korvex_base/chacha.hpp"
#include "korvex_base/os_random.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"
#include "korvex_runtime/driver/internal/route_log.hpp"
#include "korvex_runtime/driver/internal/run.hpp"
#include "korvex_runtime/telemetry/ticker.hpp"

namespace korvex_runtime::driver {

namespace {

using korvex_base::log::field;
using hooks::kDriverTarget;
using LoopEnd = tl::expected<std::string, RuntimeError>;

struct Cancelled {};
struct PredictDone {
  std::optional<PredictOutcome> outcome;  // none when its task ended without one
};
using Selected = std::variant<Cancelled, TaskResult, PredictDone>;

// Which branch a select looks at first: uniform over the three, so no branch
// is favoured when several are ready.
std::size_t first_branch() {
  thread_local korvex_base::ChaCha12 rng = korvex_base::ChaCha12::from_seed(korvex_base::os_random_u64());
  for (;;) {
    // 4294967295 is divisible by 3, so the limit below is 4294967295 itself and one value out of
    // 2^32 is redrawn. The rest split evenly, 1431655765 for each branch.
    const std::uint32_t x = rng.next_u32();
    // Rejects the top sliver that would bias the remainder.
    if (x < 4294967295u - 4294967295u % 3u) return x % 3;
  }
}

std::optional<Selected> take_ready(Route& route, std::size_t branch) {
  switch (branch) {
    case 0:
      if (route.cancel.is_cancelled()) return Selected(Cancelled{});
      return std::nullopt;
    case 1:
      // Also takes the wake-ups waiting, so the wait below sleeps until a new one.
      if (auto result = route.tasks.try_next()) return Selected(std::move(*result));
      return std::nullopt;
    default:
      if (!route.predict || !route.predict->outcome.is_ready()) return std::nullopt;
      // A ready outcome may still be empty, when the predict task ended without one; run_loop
      // turns that into a protocol error.
      return Selected(PredictDone{route.predict->outcome.try_receive()});
  }
}

// Every branch ends in the task set's channel: tasks send their results
// there, and the grouped predict and the cancellation send a wake-up after
// their own news, so one wait covers all three.
asio::awaitable<Selected> select(Route& route) {
  for (;;) {
    // The start is drawn anew on each pass and the other branches follow in turn: from 2 the order
    // is 2, 0, 1. Cancellation may thus be looked at last, but run_loop also checks it by itself.
    const std::size_t start = first_branch();
    for (std::size_t k = 0; k < 3; ++k)
      if (auto selected = take_ready(route, (start + k) % 3)) co_return std::move(*selected);
    // Nothing ready, and the channel drained: sleep until something arrives.
    co_await route.tasks.ready();
  }
}

// Wakes the loop once the route is cancelled, for as long as it is alive;
// withdrawn (on the route's strand) when it goes.
class CancelWatch {
 public:
  explicit CancelWatch(Route& route) : signal_(std::make_shared<asio::cancellation_signal>()) {
    // The handler captures a waker and not the route, so it touches no route state. It carries no
    // news of its own: take_ready reads the token once the loop is awake. When the wait is
    // withdrawn it ends with an error code and wakes nobody.
    route.cancel.async_wait(asio::bind_cancellation_slot(
        signal_->slot(), asio::bind_executor(route.strand, [waker = route.tasks.waker()](std::error_code ec) {
          if (!ec) waker.wake();
        })));
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { signal_->emit(asio::cancellation_type::terminal); }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// The error carries the largest step count among the groups: groups at 12 and 30 steps report 30.
// Without groups the step is 0, so it must be built before run_on_strand clears them.
RuntimeError cancelled_error(const Route& route) {
  std::int64_t step = 0;
  bool first = true;
  for (const Group& group : route.groups) {
    const std::int64_t s = route.state.steps_at(group.lanes);
    step = first ? s : std::max(step, s);
    first = false;
  }
  return RuntimeError::route_cancelled(route.state.env_id(), step, route.d.cancellation_reason);
}

bool all_finished(const Route& route) {
  return std::all_of(route.groups.begin(), route.groups.end(),
                     [](const Group& g) { return g.state == GroupState::Finished; });
}

// Each turn flushes evictions, dispatches steps, perhaps starts a grouped predict, and then takes
// in one result. The loop ends with a reason text when the episodes are done, otherwise with the
// error that stopped it.
asio::awaitable<LoopEnd> run_loop(Route& route) {
  {
    hooks::SessionStartedEvent event{route.state.session_id(), route.state.env_context(), route.d.spec.env_id};
    auto call = route.d.hooks->session_started(std::move(event));
    co_await notify(route, hooks::HookOp::SessionStarted, std::move(call));
  }
  route.groups = make_groups(route.d.spec, *route.d.env);
  for (std::size_t i = 0; i < route.groups.size(); ++i) begin_reset(route, i, true);
  // The watch is set up after the first resets are spawned, but a cancellation before that is not
  // lost: the check at the top of the loop reads the token directly.
  CancelWatch watch(route);

  // Whether the results that had already arrived when a predict came due
  // have been taken in since: they go first, so that their groups join it.
  bool caught_up = false;
  for (;;) {
    if (route.cancel.is_cancelled()) co_return tl::unexpected(cancelled_error(route));
    // All three conditions are needed: the groups can be finished while a task or a predict is
    // still running, and its result would be dropped.
    if (all_finished(route) && route.tasks.empty() && !route.predict) co_return std::string("completed requested episodes");

    co_await flush_evictions(route);
    auto dispatched = co_await dispatch_steps(route);
    if (!dispatched) co_return tl::unexpected(std::move(dispatched).error());
    std::optional<Selected> selected;
    // With a predict due and tasks still running, a result that is already there is taken first
    // and the predict waits for a later turn. The group it belongs to may then join the same model
    // call.
    if (predict_due(route) && !route.tasks.empty()) {
      if (!caught_up) {
        // Replies received but not yet read, and the tasks they finish, run
        // first (on a run's own thread; elsewhere this only yields).
        co_await korvex_base::async::after_ready_work();
        caught_up = true;
      }
      if (auto result = route.tasks.try_next()) selected = Selected(std::move(*result));
    }
    if (!selected) {
      // The turn's awaits (evictions, hooks) may have seen the route
      // cancelled: a cancelled route starts no model call.
      if (route.cancel.is_cancelled()) co_return tl::unexpected(cancelled_error(route));
      dispatch_predict(route, route.tasks.empty() && !route.predict);
      // While a predict is in flight the flag is cleared, so the next one that comes due gets a
      // catch-up pass of its own.
      if (route.predict) caught_up = false;
      // Without this check the select below would sleep with nothing left to wake it but a
      // cancellation.
      if (route.tasks.empty() && !route.predict)
        co_return tl::unexpected(
            RuntimeError::protocol(fmt::format("route {} stalled with no operation in flight", route.state.env_id())));
      selected = co_await select(route);
    }

    if (std::holds_alternative<Cancelled>(*selected)) co_return tl::unexpected(cancelled_error(route));
    if (auto* task = std::get_if<TaskResult>(&*selected)) {
      if (auto* failed = std::get_if<TaskFailed>(task))
        co_return tl::unexpected(
            RuntimeError::protocol(fmt::format("env operation task failed: {}", failed->description)));
      auto handled = co_await on_env_outcome(route, std::move(std::get<EnvOutcome>(*task)));
      if (!handled) co_return tl::unexpected(std::move(handled).error());
      continue;
    }
    auto& done = std::get<PredictDone>(*selected);
    // Cleared before the outcome is applied, so that the next turn can dispatch another predict;
    // the outcome has already been moved into the selection.
    route.predict.reset();
    if (!done.outcome)
      co_return tl::unexpected(RuntimeError::protocol(
          fmt::format("model endpoint {} grouped predict ended without an answer", route.state.model_component_id())));
    auto applied = on_predict_outcome(route, std::move(*done.outcome));
    if (!applied) co_return tl::unexpected(std::move(applied).error());
  }
}

// Waits at most the close timeout for a grouped predict still in flight, so
// the model can be released; past it, the predict is abandoned with the model.
asio::awaitable<void> settle_predict(Route& route) {
  using namespace asio::experimental::awaitable_operators;
  if (!route.predict) co_return;
  auto deadline = korvex_base::deadline_after(route.d.spec.close_timeout);
  if (deadline) {
    asio::steady_timer timer(route.strand, *deadline);
    auto arrived = route.predict->outcome.wait();
    // Whichever finishes first cancels the other. The result is not looked at, because the
    // try_receive below tells whether the outcome arrived.
    co_await (std::move(arrived) || timer.async_wait(asio::use_awaitable));
  } else {
    co_await route.predict->outcome.wait();
  }
  // The model comes back inside the outcome; putting it on the route again lets the final eviction
  // flush and the release in shutdown_terminal_route reach it.
  if (auto outcome = route.predict->outcome.try_receive()) {
    route.d.model = std::move(outcome->model);
  } else {
    route.predict->stop->emit(asio::cancellation_type::terminal);
    KVX_WARN(kDriverTarget, "grouped predict still in flight at route end; model release skipped");
  }
  route.predict.reset();
}

asio::awaitable<tl::expected<RuntimeReport, RuntimeError>> run_on_strand(DriverFields fields,
                                                                          asio::any_io_executor strand,
                                                                          asio::any_io_executor task_executor,
                                                                          korvex_base::async::CancellationToken cancel,
                                                                          std::string reason) {
  fields.cancellation_reason = std::move(reason);
  // A spec that fails here returns before the ticker or the route exists, so no session event is
  // sent for it. The space lookups further down come after this check.
  if (auto valid = validate(fields.spec); !valid)
    co_return tl::unexpected(RuntimeError::invalid_spec(valid.error()));

  fields.history_negotiated = fields.model && fields.model->history_negotiated();
  if (fields.history_negotiated && fields.prefetch_lead != 0)
    KVX_WARN(kDriverTarget,
             "the model negotiated observation history; async prefetch is disabled for this route (prefetch_lead reset "
             "to 0)",
             field("prefetch_lead", fields.prefetch_lead));
  if (fields.history_negotiated) fields.prefetch_lead = 0;
  fields.action_space = std::make_shared<const korvex::spaces::v1::SpaceSpec>(action_space_validated(fields.spec));
  fields.observation_space =
      std::make_shared<const korvex::spaces::v1::SpaceSpec>(observation_space_validated(fields.spec));

  Route route(std::move(fields), strand, task_executor, std::move(cancel));
  auto ticker = telemetry::TelemetryTicker::spawn(task_executor, route.telemetry, route.d.hooks,
                                                  route.d.spec.telemetry_interval, route.state.session_id(),
                                                  route.state.env_context());
  route.span = korvex_base::log::Span(
      korvex_base::log::Level::Info, kDriverTarget, "korvex.route",
      field("session_id", std::string_view(route.state.session_id())),
      korvex_base::log::peer_field("env_id", route.d.spec.env_id), field("num_envs", route.d.spec.num_envs),
      field("lanes", route.d.spec.subset_step));

  LoopEnd end = co_await run_loop(route);
  // The order of these steps matters: the groups drop their env handles, running tasks are
  // aborted, and the predict is settled before the flush, which needs the model it gives back. The
  // ticker is dropped ahead of the final snapshot, so that the snapshot closes the telemetry.
  route.groups.clear();
  route.tasks.abort_all();
  co_await settle_predict(route);
  co_await flush_evictions(route);
  ticker.reset();

  // The lock lasts for this statement, so it is not held across the hook's await below.
  telemetry::TelemetrySnapshot snapshot = telemetry::lock_agg(*route.telemetry)->snapshot(true);
  {
    hooks::TelemetrySnapshotEvent event{route.state.session_id(), route.state.env_context(), snapshot.stats, true};
    auto call = route.d.hooks->on_telemetry(std::move(event));
    auto outcome = co_await std::move(call);
    if (!outcome) hooks::warn_hook_failed("on_telemetry", outcome.error());
  }

  // The shutdown runs before the session hook, so the hook is called when the model release has
  // already been attempted. Failures in the shutdown are logged there and do not turn this result
  // into an error.
  if (end) {
    auto request = route.state.release_adapter_request(*end);
    co_await shutdown_terminal_route(route, std::move(request), *end);
    hooks::SessionEndedEvent event{route.state.session_id(), route.state.env_context(), *end,
                                   route.state.total_steps(), route.state.completed_count()};
    auto call = route.d.hooks->session_ended(std::move(event));
    auto outcome = co_await std::move(call);
    if (!outcome) hooks::warn_hook_failed("session_ended", outcome.error());
    RuntimeReport report;
    report.session_id = route.state.session_id();
    report.env_id = route.d.spec.env_id;
    report.episodes = route.state.take_summaries();
    report.telemetry = std::move(snapshot.stats);
    report.cumulative = snapshot.cumulative;
    report.total_steps = route.state.total_steps();
    report.completed_count = route.state.completed_count();
    co_return report;
  }

  // The text is made once for the release request, the shutdown log and the hook; the error itself
  // is moved out last.
  const std::string text = to_string(end.error());
  auto request = route.state.release_adapter_request(text);
  co_await shutdown_terminal_route(route, std::move(request), text);
  hooks::SessionFailedEvent event{route.state.session_id(), route.state.env_context(), text};
  auto call = route.d.hooks->session_failed(std::move(event));
  auto outcome = co_await std::move(call);
  if (!outcome) hooks::warn_hook_failed("session_failed", outcome.error());
  co_return tl::unexpected(std::move(end).error());
}

}  // namespace

// state reads d.spec, so d has to be declared ahead of state in the class: members are initialised
// in declaration order, whatever the order of this list.
Route::Route(DriverFields fields, asio::any_io_executor route_strand, asio::any_io_executor task_executor,
             korvex_base::async::CancellationToken token)
    : d(std::move(fields)),
      strand(std::move(route_strand)),
      state(d.spec),
      telemetry(std::make_shared<telemetry::SharedAggregator>()),
      tasks(std::move(task_executor)),
      cancel(std::move(token)) {}

std::vector<Group> make_groups(const RuntimeSessionSpec& spec, const EnvSide& env) {
  // Zero environments count as one lane, so there is at least one group and all_finished does not
  // hold merely because the list is empty.
  const std::uint64_t lanes = std::max<std::uint64_t>(spec.num_envs, 1);
  auto group_of = [&](std::uint64_t first, std::uint64_t count, bool per_lane) {
    Group group;
    // Each group needs its own handle, because begin_reset moves it into the task.
    group.env = env.copy();
    for (std::uint64_t i = first; i < first + count; ++i) {
      group.env_indices.push_back(static_cast<std::uint32_t>(i));
      group.lanes.push_back(static_cast<std::size_t>(i));
    }
    group.per_lane = per_lane;
    group.all_lanes = !per_lane;
    group.round_started = Clock::now();
    return group;
  };
  std::vector<Group> groups;
  // Four lanes with subset_step give four groups of one lane that reset independently; without it
  // they form one group of four. A single lane takes the second path even with subset_step, and
  // its reset requests carry no env indices.
  if (lanes >= 2 && spec.subset_step) {
    for (std::uint64_t i = 0; i < lanes; ++i) groups.push_back(group_of(i, 1, true));
  } else {
    groups.push_back(group_of(0, lanes, false));
  }
  return groups;
}

asio::awaitable<tl::expected<RuntimeReport, RuntimeError>> run_route(DriverFields fields,
                                                                      korvex_base::async::CancellationToken cancel,
                                                                      std::string reason) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The route's own coroutine runs on this strand, while its tasks are given the plain executor.
  asio::any_io_executor strand = korvex_base::async::serial_executor(executor);
  auto run = run_on_strand(std::move(fields), strand, executor, std::move(cancel), std::move(reason));
  // The coroutine starts when it is spawned, not when it is created above. Awaiting the spawn
  // brings the caller back to its own executor with the result.
  auto result = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  co_return result;
}

}  // namespace korvex_runtime::driver
