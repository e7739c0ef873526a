/*
 * Queues the references callers hand in and drops them in batches on one detached thread, which
 * the first non-null release starts and which loops forever.
 */
#include "korvex_grpc/env/internal/deferred_release.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "korvex_base/thread_name.hpp"

namespace korvex_grpc::env::client {

namespace {

class ReleaseThread {
 public:
  ReleaseThread() {
    // The mutex, condition variable and queue are constructed before this body runs, so the thread
    // can use them at once.
    std::thread([this] {
      korvex_base::set_current_thread_name("korvex-release");
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return !queue_.empty(); });
        auto batch = std::exchange(queue_, {});
        lock.unlock();
        // Destructors run here with the mutex free, so one that releases another object can push
        // it without deadlock, and callers need not wait for a slow teardown.
        batch.clear();
        lock.lock();
      }
    }).detach();
  }

  void push(std::shared_ptr<void> object) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(object));
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<void>> queue_;
};

}  // namespace

void release_outside_grpc(std::shared_ptr<void> object) {
  if (!object) return;
  // Never destroyed: its thread may outlive every static.
  static ReleaseThread* thread = new ReleaseThread();
  thread->push(std::move(object));
}

}  // namespace korvex_grpc::env::client
