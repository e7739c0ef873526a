#include "korvex_base/async/wait_driver.hpp"

#include <utility>

namespace korvex_base::async {

namespace {
thread_local bool t_may_drive = false;
thread_local std::shared_ptr<WaitDriver> t_driver;
}  // namespace

DrivingScope::DrivingScope() : outer_(t_may_drive) { t_may_drive = true; }

DrivingScope::~DrivingScope() {
  t_may_drive = outer_;
  if (!outer_) t_driver.reset();
}

DrivingPause::DrivingPause() : outer_(t_may_drive) { t_may_drive = false; }

DrivingPause::~DrivingPause() { t_may_drive = outer_; }

bool thread_may_drive() { return t_may_drive; }

std::shared_ptr<WaitDriver> thread_driver() { return t_driver; }

DriverRegistration::DriverRegistration(std::shared_ptr<WaitDriver> driver) {
  if (!t_may_drive) return;
  previous_ = std::exchange(t_driver, std::move(driver));
  active_ = true;
}

DriverRegistration::DriverRegistration(DriverRegistration&& o) noexcept
    : previous_(std::move(o.previous_)), active_(std::exchange(o.active_, false)) {}

DriverRegistration::~DriverRegistration() {
  if (active_) t_driver = std::move(previous_);
}

}  // namespace korvex_base::async
