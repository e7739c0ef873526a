// A thread blocked until one operation completes may poll the events that
// operation waits for itself, instead of sleeping until another thread
// receives them and wakes it (a thread hand-off, two context switches).
// The blocking wait opens a `DrivingScope`; a transport about to suspend a
// task on such a thread offers itself as the thread's driver.
#pragma once

#include <chrono>
#include <memory>

namespace korvex_base::async {

class WaitDriver {
 public:
  virtual ~WaitDriver() = default;
  // Polls until at least one event was handled or `until` has passed,
  // handing what it receives to the waiting tasks as usual. False, without
  // waiting, when the events cannot be polled from this thread right now
  // (another thread polls them); the caller then sleeps on its own queue.
  virtual bool drive_until(std::chrono::steady_clock::time_point until) = 0;
};

// Marks the calling thread, for the scope's life, as one that blocks only
// on the operation it runs and drives it on its own executor.
class DrivingScope {
 public:
  DrivingScope();
  ~DrivingScope();
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;

 private:
  bool outer_;
};

// Within a DrivingScope, a stretch in which the thread's tasks wait on
// several things at once (replies polled elsewhere among them): their waits
// are left to other threads, so none of them keeps the thread asleep on a
// transport while another's answer is queued for it. Create it only on a
// thread inside a DrivingScope, and drop it on that thread.
class DrivingPause {
 public:
  DrivingPause();
  ~DrivingPause();
  DrivingPause(const DrivingPause&) = delete;
  DrivingPause& operator=(const DrivingPause&) = delete;

 private:
  bool outer_;
};

// Whether the calling thread is inside a DrivingScope.
bool thread_may_drive();

// The driver a task on this thread registered before suspending, if any.
std::shared_ptr<WaitDriver> thread_driver();

// Registers the driver of this thread's waiting task until dropped; does
// nothing outside a DrivingScope. Create and drop it on the same thread.
class DriverRegistration {
 public:
  DriverRegistration() = default;
  explicit DriverRegistration(std::shared_ptr<WaitDriver> driver);
  DriverRegistration(DriverRegistration&& o) noexcept;
  DriverRegistration& operator=(DriverRegistration&&) = delete;
  DriverRegistration(const DriverRegistration&) = delete;
  ~DriverRegistration();

  bool active() const { return active_; }

 private:
  std::shared_ptr<WaitDriver> previous_;
  bool active_ = false;
};

}  // namespace korvex_base::async
