// The hint a busy-waiting loop gives the processor between two looks at a
// shared flag: it saves power, leaves the pipeline to a sibling hardware
// thread, and on x86 avoids the memory-order penalty when the flag changes.
#pragma once

#include <atomic>

namespace korvex_base {

// The form for processors without a pause instruction we know of: keeps the
// compiler from folding the loop, and nothing else.
inline void cpu_relax_portable() { std::atomic_signal_fence(std::memory_order_seq_cst); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  cpu_relax_portable();
#endif
}

}  // namespace korvex_base
