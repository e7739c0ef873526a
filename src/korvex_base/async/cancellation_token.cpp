/*
 * Cancellation spreads down a tree of shared states: a parent holds weak references to its
 * children, and cancel_state marks one state, wakes its waiters, then recurses.
 */
#include "korvex_base/async/cancellation_token.hpp"

#include <algorithm>

namespace korvex_base::async {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    // Checked under the mutex cancel_state holds while it sets the flag and takes the list, so a
    // new child is either registered in time or born cancelled below.
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto& kids = state_->children;
      // Pruning expired children here keeps a long-lived parent's list from growing with each
      // child.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      kids.push_back(c);
      return CancellationToken(std::move(c));
    }
  }
  c->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> kids;
  {
    std::unique_lock lock(s->mu);
    if (s->cancelled.load(std::memory_order_relaxed)) return;
    s->cancelled.store(true, std::memory_order_release);
    kids = std::move(s->children);
    // This releases the lock, so the children are cancelled without holding the parent's mutex.
    s->complete_all(lock);
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) cancel_state(k);
  }
}

asio::awaitable<void> CancellationToken::cancelled() const { return wait(state_); }

asio::awaitable<void> CancellationToken::wait(std::shared_ptr<State> s) {
  if (s->cancelled.load(std::memory_order_acquire)) co_return;
  co_await detail::async_wait_on(s, [](State& st) { return st.cancelled.load(std::memory_order_relaxed); },
                                 asio::use_awaitable);
}

}  // namespace korvex_base::async
