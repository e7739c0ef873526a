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

bool SpinWait::polls_first(Clock::time_point now) const { return enough_cpus() && now >= quiet_until_; }

grpc::CompletionQueue::NextStatus SpinWait::next(grpc::CompletionQueue& cq, void** tag, bool* ok,
                                                 Clock::time_point until) {
  auto now = Clock::now();
  if (!polls_first(now)) return cq.AsyncNext(tag, ok, gpr_deadline(until));
  const auto poll_end = std::min(until, now + kBudget);
  for (;;) {
    const auto status = cq.AsyncNext(tag, ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
    if (status != grpc::CompletionQueue::TIMEOUT) return status;
    now = Clock::now();
    if (now >= poll_end) break;
  }
  if (now >= until) return grpc::CompletionQueue::TIMEOUT;
  // Nothing came within the budget: the peer's pace is slower than polling
  // pays for. Sleep, and only try again after a while.
  quiet_until_ = now + kQuiet;
  return cq.AsyncNext(tag, ok, gpr_deadline(until));
}

}  // namespace korvex_grpc
