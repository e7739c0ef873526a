#include "korvex_grpc/env/session.hpp"

#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/deadline.hpp"
#include "korvex_grpc/server/internal/completer_executor.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
namespace log = korvex_base::log;
using korvex_base::async::CancellationToken;
using lifecycle::ActivitySender;
using lifecycle::IdleActivity;

namespace {

// The running lane tasks of a session. A task's outcome, an abnormal end
// included, is discarded when it finishes; the session only ever waits for
// all of them.
class LaneTasks {
 public:
  template <typename Executor>
  void spawn(const Executor& executor, asio::awaitable<void> task) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr) {
      std::unique_lock lock(state->mu);
      --state->running;
      state->complete_all(lock);
    });
  }

  asio::awaitable<void> wait_all() {
    // Every finished task wakes the waiter; only the last one lets it go.
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->running == 0) co_return;
      }
      co_await korvex_base::async::detail::async_wait_on(
          state_, [](State& s) { return s.running == 0; }, asio::use_awaitable);
    }
  }

 private:
  struct State : korvex_base::async::detail::WaitState {
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The last lane request that named each lane, for ordering tracker updates.
class LaneTurns {
 public:
  TrackerTurn take(const google::protobuf::RepeatedField<std::uint32_t>& indices, std::uint64_t num_envs) {
    TrackerTurn turn;
    for (std::uint32_t lane : indices) {
      // Out-of-range lanes are refused before the tracker is touched.
      if (lane >= num_envs) continue;
      auto [it, inserted] = last_.try_emplace(lane, turn.done);
      if (inserted) continue;
      if (it->second.same_as(turn.done)) continue;  // named twice in one request
      turn.after.push_back(std::exchange(it->second, turn.done));
    }
    return turn;
  }

  // Every lane task has finished; nothing is left to wait for.
  void clear() { last_.clear(); }

 private:
  std::unordered_map<std::uint32_t, CancellationToken> last_;
};

bool names_lanes(const pb::JoinRequest& request) {
  return (request.has_reset() && request.reset().env_indices_size() > 0) ||
         (request.has_step() && request.step().env_indices_size() > 0);
}

const google::protobuf::RepeatedField<std::uint32_t>& named_lanes(const pb::JoinRequest& request) {
  return request.has_reset() ? request.reset().env_indices() : request.step().env_indices();
}

asio::awaitable<std::optional<pb::JoinResponse>> handle_with_activity(
    const std::optional<ActivitySender>& activity, std::shared_ptr<Environment> env, SharedTracker tracker,
    pb::JoinRequest request, bool lanes, std::optional<TrackerTurn> turn,
    std::chrono::steady_clock::time_point arrived, const StopEndedWorkers* stop, SessionOperations* operations) {
  SessionOperations::Inside inside(operations);
  lifecycle::report_activity(activity, IdleActivity::Started);
  lifecycle::ActivityFinishedGuard finished(activity);
  co_return co_await handle_env_request(std::move(env), std::move(tracker), std::move(request), lanes, std::move(turn),
                                        arrived, stop);
}

// A reply the client went away from (it cancelled the call, as a run that
// gave up on a step does) is its own choice, not worth a warning.
void log_undelivered(const JoinStream& stream, std::string_view text) {
  if (stream.call_ended()) {
    KVX_DEBUG(kServerLogTarget, "{}", text);
  } else {
    KVX_WARN(kServerLogTarget, "{}", text);
  }
}

// A lane task starts its environment operation only once the earlier
// requests on its lanes are done, so no lane holds a queue of work; and not at
// all when the call has ended meanwhile: nobody would read the answer.
asio::awaitable<void> run_lane_task(std::shared_ptr<Environment> env, SharedTracker tracker,
                                    std::shared_ptr<JoinStream> stream, std::optional<ActivitySender> activity,
                                    pb::JoinRequest request, TrackerTurn turn,
                                    std::chrono::steady_clock::time_point arrived, JoinStream::Work work,
                                    const StopEndedWorkers* stop, SessionOperations* operations) {
  for (const auto& earlier : turn.after) co_await earlier.cancelled();
  if (stream->call_ended()) {
    KVX_DEBUG(kServerLogTarget, "lane request not run: its Join call has ended",
              log::peer_field("request_id", request.request_id()));
    turn.done.cancel();
    co_return;
  }
  auto response = co_await handle_with_activity(activity, std::move(env), std::move(tracker), std::move(request), true,
                                                std::move(turn), arrived, stop, operations);
  // None: the request failed with the server's stop, which ends the call.
  if (response && !co_await stream->send(std::move(*response))) {
    log_undelivered(*stream, "env join response receiver closed before a lane response could be delivered");
  }
  work.release();
}

}  // namespace

asio::awaitable<void> run_join_session(JoinSlotGuard guard, std::shared_ptr<Environment> env, SharedTracker tracker,
                                       std::shared_ptr<JoinStream> stream, std::optional<ActivitySender> activity,
                                       bool lanes, StopEndedWorkers stop,
                                       std::shared_ptr<SessionOperations> operations) {
  // The lane tasks borrow these: the session outlives them.
  const StopEndedWorkers* const stop_check = stop ? &stop : nullptr;
  SessionOperations* const counted = operations.get();
  // Lane tasks run wherever their waits complete: a lane task starts at once
  // on the session's thread (so lanes receive their work in arrival order)
  // and carries its reply on from the lane thread that answered last,
  // encoding and writing it there instead of handing it back to the session.
  const server::internal::CompleterExecutor lane_executor(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  const std::uint64_t num_envs = env->num_envs();
  LaneTasks lane_tasks;
  LaneTurns lane_turns;

  std::optional<grpc::Status> failure;
  for (;;) {
    auto item = co_await stream->read();
    if (item.kind == JoinStream::ReadResult::Kind::End) break;
    if (item.kind == JoinStream::ReadResult::Kind::Error) {
      KVX_DEBUG(kServerLogTarget, "join stream closed: {}", item.error);
      break;
    }
    if (item.kind == JoinStream::ReadResult::Kind::Undecodable) {
      // The call ends with the decode error as gRPC's codec reports one
      // (INTERNAL, the error's text), once what came before is answered.
      KVX_WARN(kServerLogTarget, "ending the Join call: a request could not be decoded", log::field("error", item.error));
      failure = grpc::Status(grpc::StatusCode::INTERNAL, item.error);
      break;
    }
    pb::JoinRequest& request = item.request;

    if (lanes && names_lanes(request)) {
      TrackerTurn turn = lane_turns.take(named_lanes(request), num_envs);
      lane_tasks.spawn(lane_executor, run_lane_task(env, tracker, stream, activity, std::move(request), std::move(turn),
                                               item.arrived, std::move(item.work), stop_check, counted));
      continue;
    }

    co_await lane_tasks.wait_all();
    lane_turns.clear();
    const bool is_close = request.has_close();
    auto response = co_await handle_with_activity(activity, env, tracker, std::move(request), lanes, std::nullopt,
                                                  item.arrived, stop_check, counted);
    // None: the request failed with the server's stop, which has fired: the
    // next read finds the stream shut down, and the call ends as it does.
    if (!response) continue;
    if (!co_await stream->send(std::move(*response))) {
      log_undelivered(*stream, "env join response receiver closed before response could be delivered");
      break;
    }
    if (is_close) break;
  }

  co_await lane_tasks.wait_all();
  {
    auto locked = co_await tracker->lock();
    auto left = locked->complete_all("session ended");
    if (!left.empty()) {
      KVX_INFO(kServerLogTarget, "completed episodes left active by an abruptly-ended session",
               log::field("episodes", left.size()));
    }
  }
  guard.release();
  if (failure) {
    stream->finish(std::move(*failure));
  } else {
    stream->finish(stream->is_shutting_down() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down")
                                              : grpc::Status::OK);
  }
}

}  // namespace korvex_grpc::env
