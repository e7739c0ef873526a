#include "korvex_grpc/env/internal/deadline_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "korvex_base/per_process.hpp"
#include "korvex_base/process_threads.hpp"

namespace korvex_grpc::env {

using Clock = DeadlineWatch::Clock;

// `mu` guards finished, expired and the action; the action runs under it, so
// a finish that comes later waits for the action to end.
struct DeadlineWatch::Entry {
  std::mutex mu;
  bool finished = false;
  bool expired = false;
  std::function<void()> on_expiry;
  std::weak_ptr<DeadlineWatch::State> watch;
  std::pair<Clock::time_point, std::uint64_t> key;
};

struct DeadlineWatch::State {
  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::shared_ptr<Entry>> pending;
  std::uint64_t next_seq = 0;
  // When the thread wakes next; none while it waits for a first deadline.
  // It keeps an instant already chosen even when the deadline that chose it
  // is withdrawn, so the later deadlines of the next requests need no wake.
  std::optional<Clock::time_point> wake_at;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      const auto now = Clock::now();
      std::vector<std::shared_ptr<Entry>> due;
      while (!pending.empty() && pending.begin()->first.first <= now) {
        due.push_back(std::move(pending.begin()->second));
        pending.erase(pending.begin());
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& entry : due) expire(*entry);
        due.clear();
        lock.lock();
        continue;
      }
      if (!pending.empty()) {
        wake_at = pending.begin()->first.first;
      } else if (wake_at && *wake_at <= now) {
        wake_at.reset();
      }
      if (wake_at) {
        changed.wait_until(lock, *wake_at);
      } else {
        changed.wait(lock);
      }
    }
  }

  static void expire(Entry& entry) {
    std::lock_guard lock(entry.mu);
    if (entry.finished) return;
    entry.expired = true;
    auto action = std::move(entry.on_expiry);
    if (action) action();
  }
};

DeadlineWatch::DeadlineWatch() : state_(std::make_shared<State>()) {
  korvex_base::ProcessThreads::start("korvex-deadline", [state = state_] { state->run(); });
}

DeadlineWatch& DeadlineWatch::instance() {
  return korvex_base::PerProcess<DeadlineWatch>::get([] { return new DeadlineWatch(); });
}

DeadlineWatch::Ticket DeadlineWatch::watch(Clock::time_point deadline, std::function<void()> on_expiry) {
  auto entry = std::make_shared<Entry>();
  entry->on_expiry = std::move(on_expiry);
  entry->watch = state_;
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    entry->key = {deadline, state_->next_seq++};
    state_->pending.emplace(entry->key, entry);
    wake = !state_->wake_at || deadline < *state_->wake_at;
    if (wake) state_->wake_at = deadline;
  }
  if (wake) state_->changed.notify_one();
  return Ticket(std::move(entry));
}

DeadlineWatch::Ticket& DeadlineWatch::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    finish();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

DeadlineWatch::Ticket::~Ticket() { finish(); }

bool DeadlineWatch::Ticket::finish() {
  if (!entry_) return false;
  auto entry = std::move(entry_);
  bool expired = false;
  {
    std::lock_guard lock(entry->mu);
    expired = entry->expired;
    entry->finished = true;
    entry->on_expiry = nullptr;
  }
  if (!expired) {
    if (auto state = entry->watch.lock()) {
      std::lock_guard lock(state->mu);
      state->pending.erase(entry->key);
    }
  }
  return expired;
}

}  // namespace korvex_grpc::env
