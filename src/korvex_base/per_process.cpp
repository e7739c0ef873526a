// The child's side of PerProcess: one fork handler, registered as the
// library loads, runs every type's reset.
#include "korvex_base/per_process.hpp"

#include <pthread.h>

namespace korvex_base::detail {

namespace {

// Constant-initialised: nodes may be linked by initialisers that run before
// this file's own.
std::atomic<ChildReset*> g_resets{nullptr};

void reset_all_in_child() {
  for (ChildReset* node = g_resets.load(std::memory_order_acquire); node; node = node->next) node->reset();
}

[[maybe_unused]] const int g_fork_watch = ::pthread_atfork(nullptr, nullptr, &reset_all_in_child);

}  // namespace

bool reset_in_children(ChildReset* node) {
  ChildReset* head = g_resets.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!g_resets.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  return true;
}

}  // namespace korvex_base::detail
