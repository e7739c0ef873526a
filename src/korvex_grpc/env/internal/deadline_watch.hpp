// One thread that watches the request deadlines of every environment server
// in the process. A request registers its deadline and withdraws it when its
// operation ends; only a deadline that passes first runs its expiry action.
// Registering and withdrawing are a short lock and a map update: unlike a
// timer armed per request, they cost no system call and wake no thread while
// deadlines keep arriving later than the one the thread already waits for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace korvex_grpc::env {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;

  // Ends the watch when dropped (see finish()).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Ends the watch. True when the deadline passed first: the expiry action
    // has then finished running by the time this returns, so whatever the
    // caller does next comes after it. False when the watch ended in time
    // (the action never runs) or was already finished.
    bool finish();

   private:
    friend class DeadlineWatch;
    explicit Ticket(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
  };

  // The process-wide watch; its thread ("korvex-deadline") starts on first
  // use, in a forked child on first use there.
  static DeadlineWatch& instance();

  // Runs `on_expiry` on the watch thread once `deadline` has passed, unless
  // the ticket is finished first. The action must not wait for the caller.
  Ticket watch(Clock::time_point deadline, std::function<void()> on_expiry);

  struct State;

 private:
  DeadlineWatch();
  std::shared_ptr<State> state_;
};

}  // namespace korvex_grpc::env
