// The machinery shared by the async primitives: a suspended operation kept in
// a wait list until its primitive completes it or its own cancellation slot
// (asio per-operation cancellation) takes it out with operation_aborted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

namespace korvex_base::async::detail {

class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  // Hands the completion to the handler's executor; called at most once.
  virtual void complete(std::error_code ec) = 0;
};

template <typename Handler>
class ParkedHandler final : public ParkedOp {
 public:
  explicit ParkedHandler(Handler h)
      : handler_(std::move(h)),
        // A parked wait counts as outstanding work, as asio's own waits do,
        // so the executor's run() does not return under it.
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_, asio::system_executor());
    asio::post(ex, [h = std::move(handler_), work = std::move(work_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

// Parked operations in arrival order, each under an id unique within its list.
// A vector, not a deque: a list holds a waiter or two, and an empty deque
// allocates (every primitive's state holds a list, and take_all leaves a new
// one behind).
class WaitList {
 public:
  void push(std::uint64_t id, std::unique_ptr<ParkedOp> op) { entries_.emplace_back(id, std::move(op)); }

  std::unique_ptr<ParkedOp> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        auto op = std::move(it->second);
        entries_.erase(it);
        return op;
      }
    }
    return nullptr;
  }

  std::unique_ptr<ParkedOp> pop_front() {
    if (entries_.empty()) return nullptr;
    auto op = std::move(entries_.front().second);
    entries_.erase(entries_.begin());
    return op;
  }

  std::vector<std::pair<std::uint64_t, std::unique_ptr<ParkedOp>>> take_all() { return std::exchange(entries_, {}); }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::uint64_t, std::unique_ptr<ParkedOp>>> entries_;
};

// Base of every primitive's shared state. `mu` guards `waiters`, `next_id`
// and whatever the primitive adds.
struct WaitState {
  std::mutex mu;
  WaitList waiters;
  std::uint64_t next_id = 0;

  void cancel(std::uint64_t id) {
    std::unique_ptr<ParkedOp> op;
    {
      std::lock_guard lock(mu);
      op = waiters.remove(id);
    }
    // Completed already (or never parked): the cancellation came too late.
    if (op) op->complete(asio::error::operation_aborted);
  }

  void complete_all(std::unique_lock<std::mutex>& lock) {
    auto all = waiters.take_all();
    lock.unlock();
    for (auto& [id, op] : all) op->complete({});
  }
};

// Installed in the waiting operation's cancellation slot. It is never cleared:
// once its wait has completed it finds no id to cancel, so a late signal is
// harmless, and the shared state it holds keeps the list alive.
struct Canceller {
  std::shared_ptr<WaitState> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t) const { state->cancel(id); }
};

// Starts a wait on `state`: completes at once when `ready(state)` (called
// under the lock) returns true, otherwise parks until the primitive completes
// it or the operation is cancelled. Completion signature void(error_code).
template <typename State, typename Ready, typename Token>
auto async_wait_on(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<State> st, Ready rdy) {
        using Handler = decltype(handler);
        std::uint64_t id;
        {
          std::lock_guard lock(st->mu);
          id = st->next_id++;
        }
        // The canceller goes in before the wait becomes visible to a
        // completer: afterwards the handler may already be running elsewhere
        // and the slot may belong to its next operation.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{st, id});
        std::unique_lock lock(st->mu);
        if (rdy(*st)) {
          lock.unlock();
          ParkedHandler<Handler>(std::move(handler)).complete({});
          return;
        }
        st->waiters.push(id, std::make_unique<ParkedHandler<Handler>>(std::move(handler)));
      },
      token, std::move(state), std::move(ready));
}

}  // namespace korvex_base::async::detail
