// A counting async semaphore: acquire() suspends the awaiting task while
// every permit is out, and a Permit hands its unit back when destroyed.
//
// Waits complete on the awaiting coroutine's executor and can be withdrawn
// through asio per-operation cancellation.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"

namespace korvex_base::async {

class AsyncSemaphore {
  struct State : detail::WaitState {
    std::size_t available = 0;  // guarded by mu
  };

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() {
      if (!state_) return;
      auto s = std::move(state_);
      std::unique_lock lock(s->mu);
      ++s->available;
      s->complete_all(lock);
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

  asio::awaitable<Permit> acquire() { return acquire_state(state_); }

  std::size_t available() const {
    std::lock_guard lock(state_->mu);
    return state_->available;
  }

 private:
  static asio::awaitable<Permit> acquire_state(std::shared_ptr<State> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->available > 0) {
          --s->available;
          co_return Permit(s);
        }
      }
      co_await detail::async_wait_on(s, [](State& st) { return st.available > 0; }, asio::use_awaitable);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace korvex_base::async
