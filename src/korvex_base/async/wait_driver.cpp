#include "korvex_base/async/wait_driver.hpp"

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "korvex_base/async/waking_executor.hpp"

namespace korvex_base::async {

namespace {

struct Registered {
  std::uint64_t id;
  std::shared_ptr<WaitDriver> driver;
};

thread_local bool t_may_drive = false;
// The drivers of this thread's waiting tasks, oldest first.
thread_local std::vector<Registered> t_drivers;
thread_local std::uint64_t t_next_id = 0;
// Its address tells the threads apart.
thread_local char t_thread_mark = 0;

}  // namespace

DrivingScope::DrivingScope() : outer_(t_may_drive) { t_may_drive = true; }

DrivingScope::~DrivingScope() {
  t_may_drive = outer_;
  if (!outer_) t_drivers.clear();
}

bool thread_may_drive() { return t_may_drive; }

std::shared_ptr<WaitDriver> thread_driver() {
  if (t_drivers.empty()) return nullptr;
  return t_drivers.back().driver;
}

DriverRegistration::DriverRegistration(std::shared_ptr<WaitDriver> driver) {
  if (!t_may_drive) return;
  id_ = ++t_next_id;
  t_drivers.push_back(Registered{id_, std::move(driver)});
}

DriverRegistration::DriverRegistration(DriverRegistration&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

DriverRegistration::~DriverRegistration() {
  if (id_ == 0) return;
  auto it = std::find_if(t_drivers.rbegin(), t_drivers.rend(), [this](const Registered& r) { return r.id == id_; });
  if (it != t_drivers.rend()) t_drivers.erase(std::next(it).base());
}

DriveWake::DriveWake() : owner_(&t_thread_mark) {}

void DriveWake::enter(std::shared_ptr<WaitDriver> driver) {
  std::lock_guard lock(mu_);
  driving_ = std::move(driver);
}

void DriveWake::leave() {
  // Declared before the lock: the driver is let go after the lock is given
  // back.
  std::shared_ptr<WaitDriver> away;
  std::lock_guard lock(mu_);
  away = std::move(driving_);
}

void DriveWake::poke() const {
  if (&t_thread_mark == owner_) return;
  std::shared_ptr<WaitDriver> driver;
  {
    std::lock_guard lock(mu_);
    driver = driving_;
  }
  if (driver) driver->wake();
}

bool runs_serially(const asio::any_io_executor& executor) {
  // By its type: this asio's target<T>() casts whatever it holds to T.
  return executor.target_type() == typeid(WakingExecutor<asio::io_context::executor_type>);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (runs_serially(executor)) return executor;
  return asio::make_strand(executor);
}

}  // namespace korvex_base::async
