#include "korvex_grpc/spin_wait.hpp"

#include <algorithm>

#include "korvex_grpc/gpr_deadline.hpp"

namespace korvex_grpc {

namespace {

// A polling place held for the length of one poll.
struct PollingSlot {
  ~PollingSlot() { SpinWait::Policy::give_back_slot(); }
};

}  // namespace

bool SpinWait::polls_first(Clock::time_point now, bool overlapped) const {
  return Policy::enough_cpus() && !Policy::off(Policy::Kind::wait) && now >= paused_until_ &&
         Policy::follows_closely(now - last_end_) && (!overlapped || Policy::short_waits(typical_));
}

grpc::CompletionQueue::NextStatus SpinWait::next(grpc::CompletionQueue& cq, void** tag, bool* ok,
                                                 Clock::time_point until, bool overlapped) {
  auto now = Clock::now();
  start_ = now;
  if (!polls_first(now, overlapped)) {
    hits_ = 0;
    return finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  }
  if (!Policy::take_slot()) return finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  {
    PollingSlot slot;
    const auto poll_end = std::min(until, now + Policy::kBudget);
    for (;;) {
      const auto status = cq.AsyncNext(tag, ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
      if (status != grpc::CompletionQueue::TIMEOUT) {
        ++hits_;
        return finish(status);
      }
      now = Clock::now();
      if (now >= poll_end) break;
      Policy::let_others_run();
    }
  }
  if (now >= until) return finish(grpc::CompletionQueue::TIMEOUT);
  // Nothing came within the budget. After a long run of hits it is a peer
  // held up once: polling goes on. Otherwise sleep, then pause polling;
  // longer each time the misses come close together.
  const bool lone = Policy::lone_miss(hits_);
  hits_ = 0;
  if (lone) {
    pause_ = Policy::kShortestPause;
    return finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  }
  pause_ = Policy::next_pause(pause_, now - last_miss_);
  last_miss_ = now;
  const auto status = finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  paused_until_ = last_end_ + pause_;
  return status;
}

grpc::CompletionQueue::NextStatus SpinWait::finish(grpc::CompletionQueue::NextStatus status) {
  last_end_ = Clock::now();
  // Only waits polling could have caught count; longer ones are misses.
  if (status == grpc::CompletionQueue::GOT_EVENT && last_end_ - start_ <= Policy::kBudget) {
    typical_ = Policy::next_typical(typical_, last_end_ - start_);
  }
  return status;
}

}  // namespace korvex_grpc
