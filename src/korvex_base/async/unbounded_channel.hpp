// An unbounded many-producer, one-consumer channel: send() never waits, and
// recv() suspends until a value arrives or every sender is gone. Values sent
// after the receiver is gone are dropped.
//
// Waits complete on the awaiting coroutine's executor and can be withdrawn
// through asio per-operation cancellation, so they can be raced with asio's
// awaitable operators (`a || b`); as with asio's own operations, a coroutine
// that races them on a multi-threaded executor must run on a strand.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"

namespace korvex_base::async {

template <typename T>
class UnboundedSender;
template <typename T>
class UnboundedReceiver;
template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

namespace detail {
template <typename T>
struct ChannelState : WaitState {
  std::deque<T> queue;  // all guarded by mu
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& o) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // False when the receiver is gone (the value is dropped) or this sender is
  // empty.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->complete_all(lock);
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  // Drops this sender; the last one to go ends the receiver's stream.
  void reset() {
    if (!state_) return;
    auto s = std::move(state_);
    std::unique_lock lock(s->mu);
    if (--s->senders == 0) s->complete_all(lock);
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next value, or none once every sender is gone and the queue is empty.
  // When this recv races another operation (`||`) and loses after taking a
  // value, the value is dropped; race wait() and take with try_recv() instead
  // where that matters.
  asio::awaitable<std::optional<T>> recv() { return recv_state(state_); }

  // Completes once a value is queued or every sender is gone, taking nothing.
  asio::awaitable<void> wait() { return wait_state(state_); }

  // The next queued value, or none when the queue is empty.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return pop(*state_);
  }

  // Stops the channel: later sends fail, queued values are dropped.
  void close() {
    if (!state_) return;
    auto s = std::move(state_);
    std::deque<T> dropped;
    std::lock_guard lock(s->mu);
    s->receiver_alive = false;
    dropped.swap(s->queue);
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> pop(detail::ChannelState<T>& s) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    return v;
  }

  static asio::awaitable<void> wait_state(std::shared_ptr<detail::ChannelState<T>> s) {
    if (!s) co_return;
    co_await detail::async_wait_on(
        s, [](detail::ChannelState<T>& st) { return !st.queue.empty() || st.senders == 0; },
        asio::use_awaitable);
  }

  static asio::awaitable<std::optional<T>> recv_state(std::shared_ptr<detail::ChannelState<T>> s) {
    if (!s) co_return std::nullopt;
    // One consumer: once woken, a value is there unless every sender is gone.
    co_await wait_state(s);
    std::lock_guard lock(s->mu);
    co_return pop(*s);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace korvex_base::async
