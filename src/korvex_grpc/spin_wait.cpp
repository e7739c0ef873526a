#include "korvex_grpc/spin_wait.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "korvex_grpc/gpr_deadline.hpp"

namespace korvex_grpc {

namespace {

bool enough_cpus() {
  static const bool enough = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                      : std::thread::hardware_concurrency();
    return cpus >= SpinWait::kMinCpus;
  }();
  return enough;
}

}  // namespace

bool SpinWait::polls_first(Clock::time_point now) const {
  return enough_cpus() && now >= paused_until_ && now - last_end_ <= kLoopGap;
}

grpc::CompletionQueue::NextStatus SpinWait::next(grpc::CompletionQueue& cq, void** tag, bool* ok,
                                                 Clock::time_point until) {
  auto now = Clock::now();
  if (!polls_first(now)) {
    hits_ = 0;
    return finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  }
  const auto poll_end = std::min(until, now + kBudget);
  for (;;) {
    const auto status = cq.AsyncNext(tag, ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
    if (status != grpc::CompletionQueue::TIMEOUT) {
      ++hits_;
      return finish(status);
    }
    now = Clock::now();
    if (now >= poll_end) break;
  }
  if (now >= until) return finish(grpc::CompletionQueue::TIMEOUT);
  // Nothing came within the budget. After a long run of hits it is a peer
  // held up once: polling goes on. Otherwise sleep, then pause polling;
  // longer each time the misses come close together.
  const bool lone = hits_ >= kSteadyHits;
  hits_ = 0;
  if (lone) {
    pause_ = kShortestPause;
    return finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  }
  const bool again = now - last_miss_ < kSettle + 4 * pause_;
  pause_ = again ? std::min<Clock::duration>(pause_ * 2, kLongestPause) : Clock::duration(kShortestPause);
  last_miss_ = now;
  const auto status = finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  paused_until_ = last_end_ + pause_;
  return status;
}

grpc::CompletionQueue::NextStatus SpinWait::finish(grpc::CompletionQueue::NextStatus status) {
  last_end_ = Clock::now();
  return status;
}

}  // namespace korvex_grpc
