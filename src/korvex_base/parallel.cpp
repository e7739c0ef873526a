// Process-wide data-parallel worker pool.
#include "korvex_base/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "korvex_base/log.hpp"
#include "korvex_base/os_error.hpp"
#include "korvex_base/per_process.hpp"
#include "korvex_base/thread_name.hpp"

namespace korvex_base {

namespace {
// About what waking a sleeping thread costs the waker on a busy or
// virtualised machine.
constexpr std::chrono::microseconds kHelperDelay{20};
constexpr std::string_view kLogTarget = "korvex_base::parallel";
}  // namespace

struct ParallelPool::Job {
  Call call = nullptr;
  void* ctx = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> unfinished{0};
  std::mutex mu;
  std::condition_variable done;
  std::exception_ptr error;
};

ParallelPool& ParallelPool::global() {
  // Never destroyed: joining workers during static destruction of a host
  // process (the Python interpreter) would race its own teardown.
  return PerProcess<ParallelPool>::get(
      [] { return new ParallelPool(std::max(1u, std::thread::hardware_concurrency())); });
}

// Where the process may start no more threads (a container's limit), the
// pool keeps the workers that started: the caller takes the indices the
// missing ones would have, so every job still runs, only on fewer threads.
ParallelPool::ParallelPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this, i] { worker_loop(i); });
    } catch (const std::system_error& e) {
      KVX_WARN(kLogTarget, "the worker pool runs on {} of its {} threads: a thread could not be started: {}",
               threads_.size(), workers, os_error_text(e.code()));
      break;
    }
  }
}

ParallelPool::~ParallelPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ParallelPool::worker_loop(std::size_t index) {
  set_current_thread_name("korvex-par-" + std::to_string(index));
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = queue_.front();
    }
    drain(job, true);
  }
}

// Takes indices of `job` until none are left, then takes the job off the
// queue so idle workers stop looking at it. Helpers join one after the other:
// one that finds indices left beyond the one it took wakes the next before
// running its own (`wake_next`), so nobody pays for more than one wake-up.
// With `wake_after`, that wake waits until then: waking a thread costs more
// than a short job, which the caller then finishes alone.
void ParallelPool::drain(const std::shared_ptr<Job>& job, bool wake_next,
                         std::optional<std::chrono::steady_clock::time_point> wake_after) {
  for (;;) {
    std::size_t i = job->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job->n) break;
    if (wake_next && i + 1 < job->n && (!wake_after || std::chrono::steady_clock::now() >= *wake_after)) {
      wake_.notify_one();
      wake_next = false;
    }
    try {
      job->call(job->ctx, i);
    } catch (...) {
      std::lock_guard lk(job->mu);
      if (!job->error) job->error = std::current_exception();
    }
    if (job->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lk(job->mu);
      job->done.notify_all();
    }
  }
  retire(job);
}

void ParallelPool::retire(const std::shared_ptr<Job>& job) {
  std::lock_guard lk(mu_);
  auto it = std::find(queue_.begin(), queue_.end(), job);
  if (it != queue_.end()) queue_.erase(it);
}

void ParallelPool::run_job(std::size_t n, Call call, void* ctx, Helpers helpers) {
  if (n == 0) return;
  if (n == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < n; ++i) call(ctx, i);
    return;
  }
  jobs_started_.fetch_add(1, std::memory_order_relaxed);
  auto job = std::make_shared<Job>();
  job->call = call;
  job->ctx = ctx;
  job->n = n;
  job->unfinished.store(n, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    queue_.push_back(job);
  }
  if (helpers == Helpers::AtOnce) {
    wake_.notify_one();
    drain(job, false);
  } else {
    drain(job, true, std::chrono::steady_clock::now() + kHelperDelay);
  }
  {
    std::unique_lock lk(job->mu);
    job->done.wait(lk, [&] { return job->unfinished.load(std::memory_order_acquire) == 0; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace korvex_base
