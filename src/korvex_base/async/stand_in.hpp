// A thread that, while it has nothing to do, polls another thread's events in
// its place (an IdlePoller), and runs the blocking calls of the work it reads
// there itself: a request that needs one short call then starts and ends on
// one thread, where it would otherwise wake a sleeping pool thread and go back.
//
// Only work that arrives on the stand-in thread runs there; a caller on any
// other thread keeps its own pool, so concurrency is what it was and a long
// call here cannot hold up calls made elsewhere. While the thread runs a call
// it stands down, and the events go back to their own thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "korvex_base/async/idle_poller.hpp"

namespace korvex_base::async {

class StandIn {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts the named thread (a ProcessThreads thread: it ends once stop() was
  // called or the handle is gone, after the calls it was given). Throws std::system_error
  // when the OS refuses a thread.
  static StandIn start(std::shared_ptr<IdlePoller> events, std::string thread_name);

  StandIn(StandIn&&) noexcept = default;
  StandIn& operator=(StandIn&&) noexcept;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  // Asks the thread to end once its calls are done; it stops polling at once.
  void stop();

  // The executor of the stand-in thread when the caller runs on one; a call
  // posted to it runs on this thread as soon as the current event's reaction
  // returns. None on every other thread.
  static std::optional<Executor> here();

  struct State;

 private:
  explicit StandIn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvex_base::async
