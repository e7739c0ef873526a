#include "korvex_grpc/env/join_slot.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvex_grpc::env {

using Clock = std::chrono::steady_clock;

struct JoinSlot::Waiter {
  std::shared_ptr<JoinStream> stream;
  Clock::time_point grace_until;
  bool granted = false;  // guarded by the slot's mutex; never unset
};

void JoinSlotGuard::release() {
  if (slot_) std::exchange(slot_, nullptr)->release();
}

JoinSlot::Arrival JoinSlot::arrive(std::shared_ptr<JoinStream> stream) {
  std::lock_guard lock(mu);
  if (!taken_) {
    taken_ = true;
    holder_ = stream;
    return {JoinSlotGuard(shared_from_this()), nullptr};
  }
  if (queue_.size() >= max_waiters_) return {};
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(stream), Clock::now() + live_grace_});
  queue_.push_back(waiter);
  return {std::nullopt, std::move(waiter)};
}

void JoinSlot::release() {
  std::unique_lock lock(mu);
  taken_ = false;
  holder_.reset();
  if (!closed_) {
    // A call whose client has gone would only hand the slot on again; its
    // own wait ends as it sees its call ended.
    while (!queue_.empty() && queue_.front()->stream->call_ended()) queue_.erase(queue_.begin());
    if (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.erase(queue_.begin());
      next->granted = true;
      taken_ = true;
      holder_ = next->stream;
    }
  }
  // Every wait looks again, not only the one handed the slot: one whose
  // grace has passed (it waited for a session that was ending) now faces a
  // live session, and is refused.
  changed(lock);
}

void JoinSlot::close() {
  std::unique_lock lock(mu);
  closed_ = true;
  changed(lock);
}

void JoinSlot::leave(const std::shared_ptr<Waiter>& waiter) {
  auto it = std::find(queue_.begin(), queue_.end(), waiter);
  if (it != queue_.end()) queue_.erase(it);
}

bool JoinSlot::holder_ending() const {
  auto holder = holder_.lock();
  return !holder || holder->client_done();
}

void JoinSlot::changed(std::unique_lock<std::mutex>& lock) {
  ++changes_;
  complete_all(lock);
}

asio::awaitable<JoinSlot::WaitResult> JoinSlot::wait(std::shared_ptr<Waiter> waiter) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::steady_timer grace(co_await asio::this_coro::executor, waiter->grace_until);
  for (;;) {
    std::optional<Outcome> outcome;
    bool granted = false;
    bool in_grace = false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu);
      granted = waiter->granted;
      const bool call_ended = waiter->stream->call_ended();
      in_grace = Clock::now() < waiter->grace_until;
      if (closed_) {
        outcome = Outcome::Stopping;
      } else if (call_ended) {
        outcome = Outcome::CallEnded;
      } else if (granted) {
        outcome = Outcome::Admitted;
      } else if (!in_grace && !holder_ending()) {
        outcome = Outcome::Refused;
      }
      if (outcome && !granted) leave(waiter);
      seen = changes_;
    }
    if (outcome) {
      WaitResult result{*outcome, std::nullopt};
      // A slot handed over to a call that no longer takes it goes on to the
      // next one as the guard is dropped.
      if (granted) {
        JoinSlotGuard slot(self);
        if (*outcome == Outcome::Admitted) result.slot.emplace(std::move(slot));
      }
      co_return result;
    }
    // Each wake-up comes from an event: the slot changed hands or the server
    // stopped (the slot's own wait list), the call ended (gRPC's notice of
    // it), or the grace ran out.
    auto slot_changed = korvex_base::async::detail::async_wait_on(
        self, [seen](JoinSlot& s) { return s.changes_ != seen; }, asio::use_awaitable);
    if (in_grace) {
      co_await (std::move(slot_changed) || waiter->stream->ended() || grace.async_wait(asio::use_awaitable));
    } else {
      co_await (std::move(slot_changed) || waiter->stream->ended());
    }
  }
}

}  // namespace korvex_grpc::env
