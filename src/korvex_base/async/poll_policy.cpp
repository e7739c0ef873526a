#include "korvex_base/async/poll_policy.hpp"

#include <sched.h>

#include <atomic>
#include <thread>

namespace korvex_base::async {

namespace {

// Threads of this process polling at this moment.
std::atomic<unsigned> g_polling{0};

}  // namespace

unsigned PollPolicy::usable_cpus() {
  static const unsigned cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                       : std::thread::hardware_concurrency();
  }();
  return cpus;
}

bool PollPolicy::enough_cpus() { return usable_cpus() >= kMinCpus; }

bool PollPolicy::take_slot() {
  const unsigned limit = usable_cpus() / kMinCpus;
  unsigned now = g_polling.load(std::memory_order_relaxed);
  while (now < limit) {
    if (g_polling.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void PollPolicy::give_back_slot() { g_polling.fetch_sub(1, std::memory_order_relaxed); }

void PollPolicy::let_others_run() { sched_yield(); }

}  // namespace korvex_base::async
