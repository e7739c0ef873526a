#include "korvex_grpc/spin_wait.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "korvex_grpc/gpr_deadline.hpp"

namespace korvex_grpc {

namespace {

unsigned usable_cpus() {
  static const unsigned cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                       : std::thread::hardware_concurrency();
  }();
  return cpus;
}

bool enough_cpus() { return usable_cpus() >= SpinWait::kMinCpus; }

// Threads of this process polling at this moment: at most one per
// kMinCpus processors, so that many clients waiting at once in one process
// cannot take the processors their servers need.
std::atomic<unsigned> g_polling{0};

bool take_polling_slot() {
  const unsigned limit = usable_cpus() / SpinWait::kMinCpus;
  unsigned now = g_polling.load(std::memory_order_relaxed);
  while (now < limit) {
    if (g_polling.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

struct PollingSlot {
  ~PollingSlot() { g_polling.fetch_sub(1, std::memory_order_relaxed); }
};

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
  if (!take_polling_slot()) return finish(cq.AsyncNext(tag, ok, gpr_deadline(until)));
  {
    PollingSlot slot;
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
