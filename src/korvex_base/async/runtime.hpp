// A multi-threaded async runtime owned by the object that serves with it: an
// io_context run by a few named worker threads for the async side, and a
// separate pool of named threads for calls that may block (user code, the
// Python interpreter), so a slow call never stalls the async side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace korvex_base::async {

namespace detail {

// How the threads of a polling blocking pool share the polling.
struct BlockingPoll {
  std::atomic<bool> polling{false};  // a thread polls for the next call
  // When the polling thread last looked at the queue (steady clock ticks):
  // a look long ago means it is running a call.
  std::atomic<std::chrono::steady_clock::rep> looked{0};
  // Where the other threads stand by meanwhile.
  std::mutex mu;
  std::condition_variable standby;

  // Sends the threads standing by back to look at once.
  void wake_standby() {
    { std::lock_guard lock(mu); }
    standby.notify_all();
  }
};

}  // namespace detail

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  struct Options {
    // Thread names are "{name}-{i}" for workers and "{name}-b{i}" for the
    // blocking pool, cut to the 15 bytes Linux keeps.
    std::string name = "korvex-rt";
    // 0: the hardware concurrency, at most 4.
    std::size_t worker_threads = 0;
    std::size_t blocking_threads = 4;
    // A blocking-pool thread that just ran a call polls for the next one for
    // a short budget before it sleeps (PollPolicy), for pools whose calls
    // follow each other closely (a model's predicts during an evaluation):
    // the next call then needs no wake-up.
    bool poll_blocking = false;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops both pools (see stop()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return threads_->io.get_executor(); }
  Executor blocking_executor() { return threads_->blocking.get_executor(); }

  // True on a thread of either pool.
  bool on_runtime_thread() const;

  // Lets the work already there run to its end (no thread waits for new
  // work any more), then joins every thread. Idempotent. On one of the
  // runtime's own threads, which cannot wait for itself, the joining is
  // handed to a thread of its own and this returns at once.
  void join();

  // Stops running handlers and joins every thread (handing the joining on
  // as join() does); work still queued is abandoned. Idempotent.
  void stop();

 private:
  using Guard = asio::executor_work_guard<Executor>;

  // Everything the threads run on. Shared, so that the runtime's last owner
  // may let go on one of these threads: whoever joins them keeps it alive
  // until the last has returned.
  struct Threads {
    asio::io_context io;
    asio::io_context blocking;
    detail::BlockingPoll blocking_poll;
    std::optional<Guard> io_guard;
    std::optional<Guard> blocking_guard;
    std::vector<std::thread> threads;

    bool includes_current() const;
  };

  static void join_elsewhere(std::shared_ptr<Threads> threads);

  std::shared_ptr<Threads> threads_;
  std::mutex stop_mu_;
  bool joined_ = false;
};

}  // namespace korvex_base::async
