#include "korvex_base/async/stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>

#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/process_threads.hpp"

namespace korvex_base::async {

struct StandIn::State {
  explicit State(std::shared_ptr<IdlePoller> e) : events(std::move(e)) {}

  void run();

  asio::io_context io{1};
  std::shared_ptr<IdlePoller> events;
  std::atomic<bool> stopping{false};
  bool posted = false;  // stand-in thread only: a call was handed to it during the poll
  std::mutex mu;
  std::condition_variable stopped;
};

namespace {
thread_local StandIn::State* t_current = nullptr;
}  // namespace

void StandIn::State::run() {
  auto guard = asio::make_work_guard(io);
  t_current = this;
  // When the events refuse (another stand-in, or polling that has ended and
  // refuses until the owner stops this thread), wait before offering again.
  std::chrono::milliseconds retry = PollPolicy::kFirstRetry;
  for (;;) {
    io.poll();
    if (stopping.load()) break;
    posted = false;
    const bool polled = events->poll_until(std::chrono::steady_clock::now() + PollPolicy::kPollSlice);
    if (posted) {
      // The call runs now, at the loop's top; while it does, the events go
      // back to their own thread.
      events->stand_down();
      continue;
    }
    if (polled) {
      retry = PollPolicy::kFirstRetry;
    } else {
      events->stand_down();
      std::unique_lock lock(mu);
      stopped.wait_for(lock, retry, [&] { return stopping.load(); });
      retry = PollPolicy::next_retry(retry);
    }
  }
  events->stand_down();
  t_current = nullptr;
  // Calls handed over before the stop still run; nothing new arrives.
  guard.reset();
  io.run();
}

StandIn StandIn::start(std::shared_ptr<IdlePoller> events, std::string thread_name) {
  auto state = std::make_shared<State>(std::move(events));
  // Not joined by its handle: the handle may be let go on this very thread,
  // in a call it runs.
  korvex_base::ProcessThreads::start(std::move(thread_name), [state] { state->run(); });
  return StandIn(std::move(state));
}

StandIn& StandIn::operator=(StandIn&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

StandIn::~StandIn() { stop(); }

void StandIn::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping.store(true);
  }
  state_->stopped.notify_all();
  state_->events->wake();
  state_.reset();
}

std::optional<StandIn::Executor> StandIn::here() {
  State* state = t_current;
  if (state == nullptr || state->stopping.load(std::memory_order_relaxed)) return std::nullopt;
  state->posted = true;
  return state->io.get_executor();
}

}  // namespace korvex_base::async
