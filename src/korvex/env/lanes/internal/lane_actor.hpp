// One lane: a single environment moved onto its own named thread
// ("korvex-lane-{i}"), where it lives, runs its calls one at a time on the
// thread's own runtime and is dropped. The rest of the system reaches it only
// through the lane's unbounded job queue and one-shot replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex/env/env.hpp"
#include "korvex/env/env_ref.hpp"
#include "korvex/env/lanes/internal/jobs.hpp"
#include "korvex_base/async/idle_poller.hpp"
#include "korvex_base/async/unbounded_channel.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_base/thread_name.hpp"
#include "korvex_proto/endpoint_phases.hpp"

namespace korvex::env::lanes {

// "korvex-lane-{lane}"; the thread carries its first 15 bytes.
std::string lane_thread_name(std::uint64_t lane);

namespace detail {

inline constexpr const char* kTarget = "korvex::env::lanes";

// Where the lane threads of one lane environment find the events they may
// poll while they wait for a job: the server's, once one serves them.
class IdleEvents {
 public:
  void offer(std::shared_ptr<korvex_base::async::IdlePoller> poller) {
    std::lock_guard lock(mu_);
    poller_ = std::move(poller);
  }
  std::shared_ptr<korvex_base::async::IdlePoller> get() const {
    std::lock_guard lock(mu_);
    return poller_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<korvex_base::async::IdlePoller> poller_;
};

// One lane's view of them, shared by its thread and its handles. A lane
// thread with no job in hand polls the server's events itself, so the request
// that brings its next job is read on the thread that runs it; it stands down
// as soon as it has a job, and a job queued from another thread meanwhile
// wakes it.
struct LaneIdle {
  explicit LaneIdle(std::shared_ptr<IdleEvents> e) : events(std::move(e)) {}

  std::shared_ptr<IdleEvents> events;
  std::atomic<bool> polling{false};  // the lane thread is in, or about to enter, a poll
  std::thread::id thread;           // the lane thread's; written before the first poll

  // Lane thread only.
  bool awaiting_job = false;
  std::shared_ptr<korvex_base::async::IdlePoller> standing_in;

  void job_arrived() {
    awaiting_job = false;
    stand_down();
  }
  void stand_down() {
    if (standing_in) {
      standing_in->stand_down();
      standing_in.reset();
    }
  }
  // From any thread, after queueing a job or dropping the lane's last handle.
  void wake_for_job() const {
    if (!polling.load() || std::this_thread::get_id() == thread) return;
    if (auto poller = events->get()) poller->wake();
  }
};

void log_lane_exception(std::uint64_t lane, const std::exception_ptr& ep);

// Runs one call and answers it. False when the call threw: the lane must stop
// as a lane whose thread died, so the reply sender is dropped unanswered.
template <typename Result, typename Env, typename Call>
asio::awaitable<bool> answer(std::uint64_t lane, Env& env, ReplySender<Result>& reply, std::uint64_t queue_ns,
                             Call call) {
  std::optional<tl::expected<Result, korvex_spaces::EnvRuntimeError>> outcome;
  korvex_proto::EndpointPhases phases;
  try {
    outcome.emplace(co_await call());
    phases = env.take_phases();
  } catch (...) {
    log_lane_exception(lane, std::current_exception());
    co_return false;
  }
  // A caller that stopped waiting gets nothing; the lane carries on.
  if (*outcome) {
    phases.queue_ns = queue_ns;
    (void)reply.send(LaneOutput<Result>{std::move(**outcome), phases});
  } else {
    (void)reply.send(tl::unexpected(std::move(outcome->error())));
  }
  co_return true;
}

template <typename Env>
asio::awaitable<bool> run_job(std::uint64_t lane, Env& env, Job& job, std::uint64_t queue_ns) {
  using namespace korvex_spaces;
  if (auto* j = std::get_if<StepJob>(&job)) {
    co_return co_await answer(lane, env, j->reply, queue_ns,
                              [&] { return env.step(std::move(j->action), j->timeout_ms); });
  }
  if (auto* j = std::get_if<ResetJob>(&job)) {
    co_return co_await answer(lane, env, j->reply, queue_ns,
                              [&] { return env.reset(j->seed, std::move(j->options), j->timeout_ms); });
  }
  if (auto* j = std::get_if<RenderJob>(&job)) {
    co_return co_await answer(lane, env, j->reply, queue_ns, [&] { return env.render(j->lane_index, j->timeout_ms); });
  }
  auto& c = std::get<CloseJob>(job);
  if (c.may_start && !c.may_start()) {
    (void)c.reply.send(tl::unexpected(lane_close_abandoned(lane)));
    co_return true;
  }
  co_return co_await answer(lane, env, c.reply, queue_ns, [&] { return env.close(c.flag); });
}

template <typename Env>
asio::awaitable<void> serve_lane(std::uint64_t lane, Env& env, korvex_base::async::UnboundedReceiver<Envelope>& rx,
                                 LaneIdle& idle) {
  for (;;) {
    idle.awaiting_job = true;
    std::optional<Envelope> envelope = co_await rx.recv();
    idle.job_arrived();
    if (!envelope) break;
    const std::uint64_t queue_ns = korvex_proto::elapsed_ns(envelope->sent_at);
    if (!co_await run_job(lane, env, envelope->job, queue_ns)) {
      // After a fault the lane answers as a lane that has ended. The queue
      // shuts before the job in hand lets go of its reply, so a caller woken
      // by that reply can only find the lane gone: its later sends fail, and
      // whatever was already queued is dropped unanswered.
      rx.close();
      break;
    }
  }
  rx.close();
}

// Runs the lane's runtime; while the lane waits for a job and the server's
// events are on offer, it polls them instead of sleeping.
void run_lane_runtime(asio::io_context& io, LaneIdle& idle);

template <typename E>
void lane_thread_main(std::uint64_t lane, E& holder, korvex_base::async::UnboundedReceiver<Envelope>& rx,
                      LaneIdle& idle) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (...) {
    KVX_ERROR(kTarget, "lane runtime could not be built; the lane has ended",
              korvex_base::log::field("lane", lane),
              korvex_base::log::field("error", korvex_base::exception_text(std::current_exception())));
    rx.close();
    return;
  }
  auto& env = korvex::env::env_ref(holder);
  asio::co_spawn(*io, serve_lane(lane, env, rx, idle), [lane](std::exception_ptr ep) {
    if (ep) log_lane_exception(lane, ep);
  });
  try {
    run_lane_runtime(*io, idle);
  } catch (...) {
    log_lane_exception(lane, std::current_exception());
  }
  idle.stand_down();
  rx.close();
  io.reset();
  // The environment goes last, with the thread's closure.
}

}  // namespace detail

class LaneActor {
 public:
  // Starts the lane thread (a ProcessThreads thread: the last handle may be
  // let go on a lane thread, which cannot join itself, and letting go must not
  // wait for a slow environment's last job; it ends once every handle of the
  // lane is gone and its queue is drained) and returns the lane's handle. Fails
  // only when the OS refuses a thread, dropping the environment.
  template <typename E>
  static tl::expected<LaneActor, korvex_spaces::EnvRuntimeError> spawn(std::uint64_t lane, E environment,
                                                                       std::shared_ptr<detail::IdleEvents> events =
                                                                           std::make_shared<detail::IdleEvents>()) {
    static_assert(korvex::env::Env<std::remove_reference_t<decltype(korvex::env::env_ref(environment))>>,
                  "a lane runs a single environment");
    auto [tx, rx] = korvex_base::async::unbounded_channel<Envelope>();
    auto idle = std::make_shared<detail::LaneIdle>(std::move(events));
    try {
      korvex_base::ProcessThreads::start(lane_thread_name(lane),
                                         [lane, env = std::move(environment), rx = std::move(rx), idle]() mutable {
                                           detail::lane_thread_main(lane, env, rx, *idle);
                                         });
    } catch (const std::system_error& e) {
      return tl::unexpected(korvex_spaces::EnvRuntimeError::runtime(fmt::format("spawn lane thread: {}", e.what())));
    }
    return LaneActor(std::move(tx), std::move(idle));
  }

  LaneActor(const LaneActor&) = default;
  LaneActor(LaneActor&&) noexcept = default;
  LaneActor& operator=(const LaneActor&) = default;
  LaneActor& operator=(LaneActor&&) noexcept = default;
  // The last handle going ends the lane, which may be polling: wake it.
  ~LaneActor() {
    if (!idle_) return;
    tx_.reset();
    idle_->wake_for_job();
  }

  // Queues the job stamped with the current instant; never blocks. Fails with
  // "lane {} is no longer running" when the lane thread has gone (the job and
  // its reply sender are dropped).
  tl::expected<void, korvex_spaces::EnvRuntimeError> send(Job job, std::uint64_t lane) const;

 private:
  LaneActor(korvex_base::async::UnboundedSender<Envelope> tx, std::shared_ptr<detail::LaneIdle> idle)
      : tx_(std::move(tx)), idle_(std::move(idle)) {}
  korvex_base::async::UnboundedSender<Envelope> tx_;
  std::shared_ptr<detail::LaneIdle> idle_;
};

}  // namespace korvex::env::lanes
