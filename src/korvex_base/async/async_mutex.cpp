#include "korvex_base/async/async_mutex.hpp"

namespace korvex_base::async {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

bool AsyncMutex::try_take(State& s) {
  // A free mutex with waiters is only between a hand-off and its waiter
  // resuming; taking it then would overtake them.
  if (s.locked || !s.waiters.empty()) return false;
  s.locked = true;
  return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (!try_take(*state_)) return std::nullopt;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mu);
  return state_->locked;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return lock_state(state_); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_state(std::shared_ptr<State> s) {
  {
    std::lock_guard lock(s->mu);
    if (try_take(*s)) co_return Guard(s);
  }
  // Success means ownership was handed over: either taken at initiation or
  // passed on by unlock(), which leaves `locked` set for us.
  co_await detail::async_wait_on(s, [](State& st) { return try_take(st); }, asio::use_awaitable);
  co_return Guard(s);
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_ptr<detail::ParkedOp> next;
  {
    std::lock_guard lock(s->mu);
    next = s->waiters.pop_front();
    if (!next) s->locked = false;
  }
  if (next) next->complete({});
}

}  // namespace korvex_base::async
