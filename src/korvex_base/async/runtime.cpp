#include "korvex_base/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>

#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_base/thread_name.hpp"

namespace korvex_base::async {

namespace {

void run_named(asio::io_context& io, const std::string& name) {
  set_current_thread_name(name);
  io.run();
}

// As run_named, polling for a short budget after each handler before the
// thread sleeps again. One thread of the pool polls at a time: it takes the
// next call as soon as it comes, and more would only spend processors the
// caller and its peer need. While it polls, the others stand by outside the
// queue's own wait: a thread asleep there is woken by every call posted
// (a system call on the poster's side, taken before the call can start),
// although the polling thread takes the call anyway. A thread standing by
// looks at the queue every tick, and goes back to the queue's wait once the
// polling thread stops polling (it tells them) or is held by a call (seen
// at the next look).
void run_named_polling(asio::io_context& io, detail::BlockingPoll& poll, const std::string& name) {
  using Policy = PollPolicy;
  using Clock = std::chrono::steady_clock;
  set_current_thread_name(name);
  if (!Policy::enough_cpus() || Policy::off(Policy::Kind::pool)) {
    io.run();
    return;
  }
  auto stamp = [] { return Clock::now().time_since_epoch().count(); };
  // Waits one tick outside the queue while another thread polls and is not
  // held by a call; false at once otherwise.
  auto stand_by = [&] {
    std::unique_lock lock(poll.mu);
    if (!poll.polling.load(std::memory_order_acquire) ||
        stamp() - poll.looked.load(std::memory_order_relaxed) >= Clock::duration(Policy::kHeldAfter).count()) {
      return false;
    }
    poll.standby.wait_for(lock, Policy::kStandbyTick);
    return true;
  };
  auto last_work = Clock::time_point{};
  for (;;) {
    if (io.poll_one() > 0) {
      last_work = Clock::now();
      continue;
    }
    if (io.stopped()) return;
    const auto now = Clock::now();
    if (Policy::follows_closely(now - last_work) && !poll.polling.exchange(true, std::memory_order_acquire)) {
      const bool handled = Policy::poll_queue(
          now + Policy::kBudget,
          [&] {
            poll.looked.store(stamp(), std::memory_order_relaxed);
            return io.poll_one() > 0;
          },
          [&] { return io.stopped(); });
      poll.polling.store(false, std::memory_order_release);
      if (handled) {
        last_work = Clock::now();
        continue;
      }
      // Polling has ended: the threads standing by go back to the queue's
      // own wait, where the next call finds them.
      poll.wake_standby();
    } else if (stand_by()) {
      continue;
    }
    if (io.run_one() == 0) return;
    last_work = Clock::now();
  }
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : threads_(std::make_shared<Threads>()) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::size_t blocking = std::max<std::size_t>(options.blocking_threads, 1);
  Threads& t = *threads_;
  t.io_guard.emplace(t.io.get_executor());
  t.blocking_guard.emplace(t.blocking.get_executor());
  t.threads.reserve(workers + blocking);
  for (std::size_t i = 0; i < workers; ++i) {
    t.threads.emplace_back(run_named, std::ref(t.io), options.name + "-" + std::to_string(i));
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    std::string name = options.name + "-b" + std::to_string(i);
    if (options.poll_blocking) {
      t.threads.emplace_back(run_named_polling, std::ref(t.blocking), std::ref(t.blocking_poll), std::move(name));
    } else {
      t.threads.emplace_back(run_named, std::ref(t.blocking), std::move(name));
    }
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::Threads::includes_current() const {
  auto me = std::this_thread::get_id();
  return std::any_of(threads.begin(), threads.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

bool Runtime::on_runtime_thread() const { return threads_->includes_current(); }

void Runtime::join_elsewhere(std::shared_ptr<Threads> threads) {
  try {
    // Unnamed: the joiner keeps the name of the runtime thread it came from.
    ProcessThreads::start("", [threads] {
      for (auto& t : threads->threads) t.join();
    });
  } catch (const std::system_error&) {
    // No thread to wait on them: they end on their own, and what they run
    // on is kept for the life of the process.
    for (auto& t : threads->threads) t.detach();
    new std::shared_ptr<Threads>(std::move(threads));
  }
}

void Runtime::join() {
  std::lock_guard lock(stop_mu_);
  if (joined_) return;
  joined_ = true;
  threads_->io_guard.reset();
  threads_->blocking_guard.reset();
  threads_->blocking_poll.wake_standby();
  // A thread cannot join itself: the one letting go here goes back to its
  // pool and ends with the others.
  if (threads_->includes_current()) {
    join_elsewhere(threads_);
    return;
  }
  for (auto& t : threads_->threads) t.join();
}

void Runtime::stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (joined_) return;
    threads_->io.stop();
    threads_->blocking.stop();
    threads_->blocking_poll.wake_standby();
  }
  join();
}

}  // namespace korvex_base::async
