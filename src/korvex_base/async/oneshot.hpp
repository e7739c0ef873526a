// A one-shot reply slot: one sender delivers at most one value to one
// receiver that can await it. Either side may walk away: a receiver whose
// sender is gone sees the slot closed, and a sender whose receiver is gone
// gets its value back from send().
//
// Waits complete on the awaiting coroutine's executor and can be withdrawn
// through asio per-operation cancellation, so they can be raced with asio's
// awaitable operators (`a || b`); as with asio's own operations, a coroutine
// that races them on a multi-threaded executor must run on a strand.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/detail/parked.hpp"

namespace korvex_base::async {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <typename T>
struct OneshotState : WaitState {
  std::optional<T> value;  // all guarded by mu
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value and spends the sender. Fails, handing the value back,
  // when the receiver is gone or this sender was already spent.
  tl::expected<void, T> send(T value) {
    if (!state_) return tl::unexpected(std::move(value));
    auto s = std::move(state_);
    std::unique_lock lock(s->mu);
    s->sender_alive = false;
    if (!s->receiver_alive) {
      lock.unlock();
      return tl::unexpected(std::move(value));
    }
    s->value.emplace(std::move(value));
    s->complete_all(lock);
    return {};
  }

  // True when the receiver is gone (or this sender is spent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    auto s = std::move(state_);
    std::unique_lock lock(s->mu);
    s->sender_alive = false;
    s->complete_all(lock);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or none when the sender went away without sending. When this
  // receive races another operation (`||`) and loses after the value came,
  // the value is dropped; race wait() and take with try_receive() instead
  // where that matters.
  asio::awaitable<std::optional<T>> receive() { return receive_state(state_); }

  // Completes once a value is waiting or the sender is gone, taking nothing.
  asio::awaitable<void> wait() { return wait_state(state_); }

  // The value when it has arrived; none otherwise (still pending or closed).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return take(*state_);
  }

  // True when a value is waiting or the sender is gone, so receive() would
  // not wait.
  bool is_ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->value.has_value() || !state_->sender_alive;
  }

  // Abandons the slot: a later send() fails and hands its value back.
  void close() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lock(s->mu);
    s->receiver_alive = false;
    s->value.reset();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> take(detail::OneshotState<T>& s) {
    std::optional<T> v = std::move(s.value);
    s.value.reset();
    return v;
  }

  static asio::awaitable<void> wait_state(std::shared_ptr<detail::OneshotState<T>> s) {
    if (!s) co_return;
    co_await detail::async_wait_on(
        s, [](detail::OneshotState<T>& st) { return st.value.has_value() || !st.sender_alive; },
        asio::use_awaitable);
  }

  static asio::awaitable<std::optional<T>> receive_state(std::shared_ptr<detail::OneshotState<T>> s) {
    if (!s) co_return std::nullopt;
    co_await wait_state(s);
    std::lock_guard lock(s->mu);
    co_return take(*s);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace korvex_base::async
