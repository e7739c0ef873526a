// The environment server's one Join slot: which call's session holds it, and
// the few Join calls waiting for it in arrival order. A waiting call costs
// nothing while it waits: it sleeps until the slot is handed to it, the
// server stops, its own call ends, or its grace runs out, never looking at the
// slot in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_grpc/env/join_stream.hpp"

namespace korvex_grpc::env {

class JoinSlot;

// Holds the slot for one session; releasing it (or dropping the guard) hands
// the slot to the call that has waited longest, or frees it.
class JoinSlotGuard {
 public:
  JoinSlotGuard() = default;
  explicit JoinSlotGuard(std::shared_ptr<JoinSlot> slot) : slot_(std::move(slot)) {}
  JoinSlotGuard(JoinSlotGuard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  JoinSlotGuard& operator=(JoinSlotGuard&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::exchange(o.slot_, nullptr);
    }
    return *this;
  }
  ~JoinSlotGuard() { release(); }

  void release();

 private:
  std::shared_ptr<JoinSlot> slot_;
};

class JoinSlot final : public korvex_base::async::detail::WaitState, public std::enable_shared_from_this<JoinSlot> {
 public:
  struct Waiter;

  // `live_grace`: how long a call waits while the session holding the slot is
  // live (its client still sends); `max_waiters`: how many calls may wait at
  // once.
  JoinSlot(std::chrono::milliseconds live_grace, std::size_t max_waiters)
      : live_grace_(live_grace), max_waiters_(max_waiters) {}

  // What a call arriving now gets: the slot when it is free; otherwise a
  // place behind the calls already waiting, when fewer than `max_waiters`
  // wait; otherwise neither, and it is refused at once.
  struct Arrival {
    std::optional<JoinSlotGuard> slot;
    std::shared_ptr<Waiter> waiter;
  };
  Arrival arrive(std::shared_ptr<JoinStream> stream);

  enum class Outcome {
    Admitted,  // the slot is the caller's: `slot` holds it
    Refused,   // the session holding the slot was still live after the grace
    CallEnded, // the waiting call's client went away
    Stopping,  // the server stops
  };
  struct WaitResult {
    Outcome outcome = Outcome::Refused;
    std::optional<JoinSlotGuard> slot;
  };
  // Waits for the slot at `waiter`'s place. While the session holding the
  // slot is live, the wait lasts the grace at most (counted from arrival);
  // while that session is ending (its client sends nothing more), it lasts
  // until its end, however long its last environment operation takes. Races
  // several waits, so it must run on a strand.
  asio::awaitable<WaitResult> wait(std::shared_ptr<Waiter> waiter);

  // The server stops: the slot is handed to nobody any more, and every wait
  // ends with Stopping.
  void close();

 private:
  friend class JoinSlotGuard;
  void release();
  // Called with the lock held.
  void leave(const std::shared_ptr<Waiter>& waiter);
  bool holder_ending() const;
  // Marks a change every wait must look at, and wakes them.
  void changed(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds live_grace_;
  const std::size_t max_waiters_;
  // Guarded by the wait state's mutex.
  bool taken_ = false;
  bool closed_ = false;
  std::weak_ptr<JoinStream> holder_;  // the call whose session holds the slot
  std::vector<std::shared_ptr<Waiter>> queue_;  // in arrival order
  std::uint64_t changes_ = 0;
};

}  // namespace korvex_grpc::env
