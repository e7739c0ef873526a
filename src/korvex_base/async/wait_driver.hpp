// A thread blocked until one operation completes may poll the events that
// operation waits for itself, instead of sleeping until another thread
// receives them and wakes it (a thread hand-off, two context switches).
// The blocking wait opens a `DrivingScope`; a transport about to suspend a
// task on such a thread offers itself as the thread's driver.
#pragma once

#include <chrono>
#include <cstdint>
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
  // Hands over every event already received, without waiting; nothing when
  // another thread is polling the events.
  virtual void poll_ready() {}
  // Makes a drive_until in progress on another thread return soon, so that
  // thread sees work handed to it meanwhile. Callable from any thread.
  virtual void wake() {}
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

// Whether the calling thread is inside a DrivingScope.
bool thread_may_drive();

// The driver of the task on this thread that began waiting last among those
// still waiting, if any.
std::shared_ptr<WaitDriver> thread_driver();

// Registers the driver of this thread's waiting task until dropped; does
// nothing outside a DrivingScope. Create and drop it on the same thread;
// several tasks of one thread may wait at once and end in any order.
class DriverRegistration {
 public:
  DriverRegistration() = default;
  explicit DriverRegistration(std::shared_ptr<WaitDriver> driver);
  DriverRegistration(DriverRegistration&& o) noexcept;
  DriverRegistration& operator=(DriverRegistration&&) = delete;
  DriverRegistration(const DriverRegistration&) = delete;
  ~DriverRegistration();

  bool active() const { return id_ != 0; }

 private:
  std::uint64_t id_ = 0;
};

}  // namespace korvex_base::async
