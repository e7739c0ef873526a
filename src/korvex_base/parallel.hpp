// Process-wide data-parallel worker pool: spreads the indices of one job over
// worker threads and the calling thread, results collected in index order.
// Codecs use it for large batches; small ones never touch it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvex_base {

class ParallelPool {
 public:
  // When a job wakes sleeping workers. A woken worker that finds indices
  // left wakes the next, so the caller pays for one wake-up at most.
  enum class Helpers {
    // At once: indices may wait on each other (every index eventually runs
    // while the others are still running).
    AtOnce,
    // Only once the caller's own share has run for a while: for independent
    // bodies that are often too short to be worth waking a thread for.
    WhenSlow,
  };

  // The pool shared by the whole process, started on first use with one
  // worker per hardware thread (in a forked child, on first use there).
  static ParallelPool& global();

  explicit ParallelPool(std::size_t workers);
  ~ParallelPool();
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;

  std::size_t worker_count() const { return threads_.size(); }

  // Runs body(i) for every i in [0, n) and returns once all of them have
  // finished. The calling thread takes indices too, so a body may itself
  // call for_each_index without risk of deadlock. The first exception that
  // escapes a body is rethrown here after the others have finished.
  template <typename Body>
  void for_each_index(std::size_t n, Body&& body, Helpers helpers = Helpers::AtOnce) {
    using B = std::remove_reference_t<Body>;
    run_job(
        n, [](void* ctx, std::size_t i) { (*static_cast<B*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(&body)), helpers);
  }

  // Number of jobs handed to the pool so far (jobs of n <= 1 run inline and
  // are not counted).
  std::uint64_t jobs_started() const { return jobs_started_.load(std::memory_order_relaxed); }

 private:
  struct Job;
  using Call = void (*)(void*, std::size_t);

  void run_job(std::size_t n, Call call, void* ctx, Helpers helpers);
  void worker_loop(std::size_t index);
  void drain(const std::shared_ptr<Job>& job, bool wake_next,
             std::optional<std::chrono::steady_clock::time_point> wake_after = std::nullopt);
  void retire(const std::shared_ptr<Job>& job);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> jobs_started_{0};
};

// f(0) ... f(n-1) on the pool, returned in index order.
template <typename F>
auto parallel_map(ParallelPool& pool, std::size_t n, F&& f,
                  ParallelPool::Helpers helpers = ParallelPool::Helpers::AtOnce) {
  using R = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
  std::vector<std::optional<R>> slots(n);
  pool.for_each_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); }, helpers);
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace korvex_base
