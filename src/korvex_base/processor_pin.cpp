/*
 * Narrows the calling thread's affinity mask to one processor and puts the saved mask back on
 * destruction. Both calls pass id 0, meaning the calling thread, so a pin must be destroyed on the
 * thread that made it.
 */
#include "korvex_base/processor_pin.hpp"

namespace korvex_base {

namespace {

cpu_set_t only(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return set;
}

}  // namespace

int current_processor() { return sched_getcpu(); }

ProcessorPin::ProcessorPin(int processor) : processor_(processor) {
  CPU_ZERO(&own_);
  // Checked first because cpu_set_t has bits only for 0 to CPU_SETSIZE - 1; a -1 from
  // current_processor() ends here, unpinned.
  if (processor < 0 || processor >= CPU_SETSIZE) return;
  if (sched_getaffinity(0, sizeof own_, &own_) != 0) return;
  if (!CPU_ISSET(processor, &own_) || CPU_COUNT(&own_) < 2) return;
  const cpu_set_t one = only(processor);
  pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

ProcessorPin::~ProcessorPin() {
  if (!pinned_) return;
  cpu_set_t now;
  const cpu_set_t one = only(processor_);
  // A set changed while pinned is the thread's set from now on.
  if (sched_getaffinity(0, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &one)) return;
  sched_setaffinity(0, sizeof own_, &own_);
}

}  // namespace korvex_base
