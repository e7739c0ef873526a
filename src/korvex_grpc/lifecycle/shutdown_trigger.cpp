#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"

namespace korvex_grpc::lifecycle {

ShutdownTrigger::ShutdownTrigger() : state_(std::make_shared<State>()) {}

bool ShutdownTrigger::trigger(std::string reason) const {
  {
    // Deciding the winner and storing its reason happen under one lock, and
    // the flag is published last: the flag never reads fired while the
    // reason is still missing.
    std::lock_guard lock(state_->mu);
    if (state_->fired.load(std::memory_order_relaxed)) return false;
    state_->reason = std::move(reason);
    state_->fired.store(true, std::memory_order_release);
  }
  token_.cancel();
  return true;
}

bool ShutdownTrigger::is_fired() const { return state_->fired.load(std::memory_order_acquire); }

std::optional<std::string> ShutdownTrigger::reason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

}  // namespace korvex_grpc::lifecycle
