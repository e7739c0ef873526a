// A multi-threaded async runtime owned by the object that serves with it: an
// io_context run by a few named worker threads for the async side, and a
// separate pool of named threads for calls that may block (user code, the
// Python interpreter), so a slow call never stalls the async side.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace korvex_base::async {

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
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops both pools (see stop()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // True on a thread of either pool; a caller there must not wait for the
  // runtime to stop.
  bool on_runtime_thread() const;

  // Lets the work already there run to its end (no thread waits for new
  // work any more), then joins every thread. Idempotent. Must not be called
  // from a runtime thread.
  void join();

  // Stops running handlers and joins every thread; work still queued is
  // abandoned. Idempotent. Must not be called from a runtime thread.
  void stop();

 private:
  using Guard = asio::executor_work_guard<Executor>;

  asio::io_context io_;
  asio::io_context blocking_;
  std::optional<Guard> io_guard_;
  std::optional<Guard> blocking_guard_;
  std::vector<std::thread> threads_;
  std::mutex stop_mu_;
  bool joined_ = false;
};

}  // namespace korvex_base::async
