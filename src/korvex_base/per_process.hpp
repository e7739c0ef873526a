// A process-wide object that a forked child does not inherit. The child's
// copy would have none of the parent's threads (and perhaps a lock one of them
// held), so the child forgets it and builds its own on first use there.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace korvex_base {

namespace detail {

// What a forked child runs to forget one type's object, linked as the
// library loads.
struct ChildReset {
  void (*reset)();
  ChildReset* next = nullptr;
};

// Links `node` into what every forked child runs before it returns from
// fork(). Called only while the library loads (from the initialisers below),
// so it is in place before any thread of the program can use an object; the
// handler that runs the nodes is registered then too. A handler registered
// later, at the first use, could miss a fork: the C library lets a
// registration through while a fork runs its prepare handlers, and that
// fork's child does not run it, while the registering thread goes on to take
// the lock below.
bool reset_in_children(ChildReset* node);

}  // namespace detail

// One per type: `get` returns this process's object, built by `make` (which
// returns an owning pointer) on the first use in each process. The objects
// are never destroyed: their threads run for the life of the process.
template <typename T>
class PerProcess {
 public:
  template <typename Make>
  static T& get(Make&& make) {
    (void)watched_;  // used here, so this type's reset is linked as the library loads
    if (T* object = object_.load(std::memory_order_acquire)) return *object;
    std::lock_guard lock(build_mu_);
    if (T* object = object_.load(std::memory_order_acquire)) return *object;
    T* object = make();
    object_.store(object, std::memory_order_release);
    return *object;
  }

 private:
  // In the child: no object, and a lock of its own, never one held by a
  // thread of the parent that was building the object at the fork.
  static void forget_in_child() {
    object_.store(nullptr, std::memory_order_relaxed);
    new (&build_mu_) std::mutex;
  }

  static inline std::atomic<T*> object_{nullptr};
  static inline std::mutex build_mu_;
  static inline detail::ChildReset reset_{&forget_in_child};
  static inline const bool watched_ = detail::reset_in_children(&reset_);
};

}  // namespace korvex_base
