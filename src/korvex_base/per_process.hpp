// A process-wide object that a forked child does not inherit. The child's
// copy would have none of the parent's threads (and perhaps a lock one of them
// held), so the child forgets it and builds its own on first use there.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace korvex_base {

// One per type: `get` returns this process's object, built by `make` (which
// returns an owning pointer) on the first use in each process. The objects
// are never destroyed: their threads run for the life of the process.
template <typename T>
class PerProcess {
 public:
  template <typename Make>
  static T& get(Make&& make) {
    if (T* object = object_.load(std::memory_order_acquire)) return *object;
    std::lock_guard lock(build_mu());
    if (T* object = object_.load(std::memory_order_acquire)) return *object;
    static std::once_flag fork_watch;
    std::call_once(fork_watch, [] { (void)::pthread_atfork(nullptr, nullptr, &forget_in_child); });
    T* object = make();
    object_.store(object, std::memory_order_release);
    return *object;
  }

 private:
  static std::mutex& build_mu() {
    static std::mutex mu;
    return mu;
  }

  static void forget_in_child() {
    object_.store(nullptr, std::memory_order_relaxed);
    new (&build_mu()) std::mutex;
  }

  static inline std::atomic<T*> object_{nullptr};
};

}  // namespace korvex_base
