// Moving the calling thread onto one processor for a while and back. Threads
// that hand work to each other one at a time run it faster on one processor,
// where the data they share stays in that processor's caches.
#pragma once

#include <sched.h>

namespace korvex_base {

// The processor the calling thread runs on now, or -1 when the system cannot
// say.
int current_processor();

// While alive, the calling thread may run only on `processor`; the set it had
// comes back at destruction, unless somebody changed the thread's set
// meanwhile, whose change is kept. Pins nothing (pinned() false) when the
// processor is outside the thread's set, the set is that one processor
// already, or the system refuses.
class ProcessorPin {
 public:
  explicit ProcessorPin(int processor);
  ~ProcessorPin();
  ProcessorPin(const ProcessorPin&) = delete;
  ProcessorPin& operator=(const ProcessorPin&) = delete;

  bool pinned() const { return pinned_; }

 private:
  cpu_set_t own_;
  int processor_ = -1;
  bool pinned_ = false;
};

}  // namespace korvex_base
