#include "korvex_grpc/server/completion_queue.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/alarm.h>

#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/thread_name.hpp"
#include "korvex_grpc/spin_wait.hpp"

namespace korvex_grpc::server {

// Who polls the queue: the poller thread, unless one idle thread stands in.
// At most one thread stands in at a time; while it does, the poller thread
// waits outside the queue, and a stand-in arriving while the poller thread
// is inside the queue drives it out with an alarm that fires at once. The
// same alarm cuts a stand-in's poll short when its own work arrives from
// another thread.
class PollGate final : public korvex_base::async::IdlePoller {
 public:
  explicit PollGate(grpc::ServerCompletionQueue* cq) : cq_(cq), kick_(*this) { alarm_.emplace(); }

  // The poller thread's loop: runs the queue's events until it is shut down
  // and drained.
  void host() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wait_for_turn(lock);
        if (drained_) return;
        host_in_queue_ = true;
      }
      void* tag = nullptr;
      bool ok = false;
      const auto status = host_spin_.next(*cq_, &tag, &ok, std::chrono::steady_clock::now() + std::chrono::hours(1));
      const bool shut = status == grpc::CompletionQueue::SHUTDOWN;
      bool notify = false;
      {
        std::lock_guard lock(mu_);
        host_in_queue_ = false;
        if (shut) drained_ = true;
        notify = shut || guest_waiting_;
      }
      if (notify) changed_.notify_all();
      if (shut) return;
      if (status == grpc::CompletionQueue::GOT_EVENT) static_cast<CompletionTag*>(tag)->proceed(ok);
    }
  }

  bool poll_until(std::chrono::steady_clock::time_point until) override {
    const auto me = std::this_thread::get_id();
    {
      std::unique_lock lock(mu_);
      if (guest_ != me && guest_ != std::thread::id()) return false;
      if (ended_locked(lock)) return false;
      guest_ = me;
      if (host_in_queue_) {
        // Drive the poller thread out and let it leave first: with two
        // threads inside, either could take the next event.
        arm_locked();
        guest_waiting_ = true;
        changed_.wait(lock, [&] { return !host_in_queue_ || closed_ || drained_; });
        guest_waiting_ = false;
        if (ended_locked(lock)) return false;
      }
      if (wake_wanted_) {
        wake_wanted_ = false;
        return true;
      }
      guest_in_queue_ = true;
    }
    void* tag = nullptr;
    bool ok = false;
    const auto status = spin_.next(*cq_, &tag, &ok, until);
    bool shut = false;
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      guest_in_queue_ = false;
      if (status == grpc::CompletionQueue::SHUTDOWN) {
        drained_ = true;
        guest_ = std::thread::id();
        shut = true;
      }
      // Once closed, the owner's stop may be waiting for this thread to leave
      // the queue, whatever the poll returned.
      notify = shut || closed_;
    }
    if (notify) changed_.notify_all();
    if (shut) return false;
    if (status == grpc::CompletionQueue::GOT_EVENT) static_cast<CompletionTag*>(tag)->proceed(ok);
    return true;
  }

  void stand_down() override {
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      if (guest_ != std::this_thread::get_id()) return;
      guest_ = std::thread::id();
      left_at_ = std::chrono::steady_clock::now();
      ++stand_downs_;
      notify = host_resting_;
    }
    if (notify) changed_.notify_all();
  }

  // Kept until a stand-in's poll takes it, also when nobody stands in yet: a
  // thread about to stand in may be the one its caller means. At worst a poll
  // returns once for nothing.
  void wake() override {
    std::lock_guard lock(mu_);
    wake_wanted_ = true;
    if (guest_in_queue_) arm_locked();
  }

  // No stand-in from now on; the queue is about to be shut down.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Waits until no stand-in is inside the queue (after close and shutdown),
  // then lets the alarm go: a lane may hold the gate long after its server
  // stopped, and the alarm would keep gRPC itself running (a process forked
  // then could not use it).
  void wait_guest_out() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !guest_in_queue_; });
    if (drained_) alarm_.reset();
  }

 private:
  struct Kick final : CompletionTag {
    explicit Kick(PollGate& g) : gate(g) {}
    void proceed(bool) override { gate.on_kick(); }
    PollGate& gate;
  };

  // The poller thread stays out of the queue while a thread stands in, and
  // for a short while after it stood down: most jobs end within that time and
  // their thread comes back to the queue, so the poller thread neither wakes
  // nor has to be driven out again. It checks on a timer (the stand-in does
  // not wake it), which it lengthens while the same stand-in keeps polling.
  void wait_for_turn(std::unique_lock<std::mutex>& lock) {
    auto tick = Policy::kTakeOver;
    std::uint64_t seen = stand_downs_;
    for (;;) {
      if (drained_ || closed_) return;
      const auto now = std::chrono::steady_clock::now();
      if (guest_ == std::thread::id()) {
        if (now >= left_at_ + Policy::kTakeOver) return;
        changed_.wait_until(lock, left_at_ + Policy::kTakeOver);
        continue;
      }
      tick = Policy::next_rest(tick, stand_downs_ == seen);
      seen = stand_downs_;
      host_resting_ = tick > Policy::kTakeOver;
      changed_.wait_for(lock, tick);
      host_resting_ = false;
    }
  }

  // Polling has ended: a stand-in gives up its place, so the poller thread can
  // finish. Unlocks `lock` when it returns true.
  bool ended_locked(std::unique_lock<std::mutex>& lock) {
    if (!closed_ && !drained_) return false;
    const bool was_guest = guest_ == std::this_thread::get_id();
    if (was_guest) guest_ = std::thread::id();
    lock.unlock();
    if (was_guest) changed_.notify_all();
    return true;
  }

  void arm_locked() {
    if (armed_ || closed_ || !alarm_) return;
    armed_ = true;
    alarm_->Set(cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &kick_);
  }

  void on_kick() {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (guest_ == std::this_thread::get_id()) {
      wake_wanted_ = false;
      return;
    }
    // The poller thread took the alarm meant for the stand-in: pass it on.
    if (wake_wanted_ && guest_in_queue_) arm_locked();
  }

  using Policy = korvex_base::async::PollPolicy;

  grpc::ServerCompletionQueue* cq_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::thread::id guest_;        // the thread standing in, if any
  bool guest_in_queue_ = false;  // it is inside the queue now
  bool host_in_queue_ = false;   // the poller thread is inside the queue now
  bool guest_waiting_ = false;   // a stand-in waits for the poller thread to leave it
  bool wake_wanted_ = false;     // a stand-in has work to return to
  bool armed_ = false;           // the alarm is set and has not been taken yet
  bool closed_ = false;
  bool drained_ = false;
  bool host_resting_ = false;  // the poller thread waits longer than Policy::kTakeOver
  std::chrono::steady_clock::time_point left_at_;  // when the last stand-in stood down
  std::uint64_t stand_downs_ = 0;
  std::optional<grpc::Alarm> alarm_;  // until the queue is drained
  Kick kick_;
  SpinWait spin_;       // the stand-in's; one stands in at a time
  SpinWait host_spin_;  // the poller thread's
};

CompletionPoller::CompletionPoller() = default;

CompletionPoller::~CompletionPoller() { stop(); }

void CompletionPoller::start(std::string thread_name) {
  gate_ = std::make_shared<PollGate>(cq.get());
  thread = std::thread([gate = gate_, name = std::move(thread_name)] {
    korvex_base::set_current_thread_name(name);
    gate->host();
  });
}

void CompletionPoller::stop() {
  if (!cq) return;
  if (gate_) gate_->close();
  cq->Shutdown();
  if (thread.joinable()) thread.join();
  if (gate_) gate_->wait_guest_out();
}

void CompletionPoller::discard() {
  if (!cq) return;
  cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
  }
  cq.reset();
}

std::shared_ptr<korvex_base::async::IdlePoller> CompletionPoller::idle_poller() const { return gate_; }

}  // namespace korvex_grpc::server
