// A first-in first-out async mutex: lock() suspends the awaiting task instead
// of blocking its thread, and unlocking hands the lock straight to the oldest
// waiter, so no task is overtaken. AsyncMutexed<T> pairs one with a value.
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

#include "korvex_base/async/detail/parked.hpp"

namespace korvex_base::async {

class AsyncMutex {
  struct State : detail::WaitState {
    bool locked = false;  // guarded by mu
  };

 public:
  // Ownership of the lock; released when destroyed or by unlock().
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();

  // Waits in arrival order. A wait cancelled through its cancellation slot
  // fails with operation_aborted and leaves its place without taking the lock.
  asio::awaitable<Guard> lock();
  // Succeeds only when the mutex is free and nobody is waiting for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  static bool try_take(State& s);
  static asio::awaitable<Guard> lock_state(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
};

// A value reachable only while its async mutex is held.
template <typename T>
class AsyncMutexed {
 public:
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutexed;
    Locked(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Locked> lock() { co_return Locked(co_await mutex_.lock(), &value_); }
  std::optional<Locked> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Locked(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace korvex_base::async
