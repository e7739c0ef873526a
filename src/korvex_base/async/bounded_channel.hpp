// A bounded one-producer, one-consumer channel: send() suspends while the
// queue holds `capacity` values and fails once the receiver is gone; recv()
// suspends until a value arrives and gives none once the sender is gone and
// the queue is empty.
//
// Waits complete on the awaiting coroutine's executor and can be withdrawn
// through asio per-operation cancellation.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"

namespace korvex_base::async {

namespace detail {
template <typename T>
struct BoundedState : WaitState {
  std::deque<T> queue;  // all guarded by mu
  std::size_t capacity = 1;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class BoundedSender {
 public:
  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~BoundedSender() { reset(); }

  // False, the value dropped, when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto s = state_;
    if (!s) co_return false;
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        if (!s->receiver_alive) co_return false;
        if (s->queue.size() < s->capacity) {
          s->queue.push_back(std::move(value));
          s->complete_all(lock);
          co_return true;
        }
      }
      co_await detail::async_wait_on(
          s, [](detail::BoundedState<T>& st) { return st.queue.size() < st.capacity || !st.receiver_alive; },
          asio::use_awaitable);
    }
  }

  // Ends the stream: the receiver drains what is queued, then sees none.
  void reset() {
    if (!state_) return;
    auto s = std::move(state_);
    std::unique_lock lock(s->mu);
    s->sender_alive = false;
    s->complete_all(lock);
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~BoundedReceiver() { close(); }

  asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    if (!s) co_return std::nullopt;
    // A value already queued is taken without suspending (and without a
    // hand-off to another thread).
    {
      std::unique_lock lock(s->mu);
      if (!s->queue.empty()) {
        std::optional<T> v(std::move(s->queue.front()));
        s->queue.pop_front();
        s->complete_all(lock);
        co_return v;
      }
    }
    co_await detail::async_wait_on(
        s, [](detail::BoundedState<T>& st) { return !st.queue.empty() || !st.sender_alive; }, asio::use_awaitable);
    std::unique_lock lock(s->mu);
    if (s->queue.empty()) co_return std::nullopt;
    std::optional<T> v(std::move(s->queue.front()));
    s->queue.pop_front();
    // Room again: the waiting sender may go on.
    s->complete_all(lock);
    co_return v;
  }

  // Later sends fail; queued values are dropped.
  void close() {
    if (!state_) return;
    auto s = std::move(state_);
    std::deque<T> dropped;
    std::unique_lock lock(s->mu);
    s->receiver_alive = false;
    dropped.swap(s->queue);
    s->complete_all(lock);
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BoundedState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace korvex_base::async
