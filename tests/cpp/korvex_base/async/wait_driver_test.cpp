#include "korvex_base/async/wait_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "korvex_base/async/waking_executor.hpp"

namespace korvex_base::async {
namespace {

struct CountingDriver final : WaitDriver {
  bool drive_until(std::chrono::steady_clock::time_point) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

TEST(WaitDriver, RegistrationOutsideADrivingScopeOffersNothing) {
  auto driver = std::make_shared<CountingDriver>();
  EXPECT_FALSE(thread_may_drive());
  DriverRegistration registration(driver);
  EXPECT_FALSE(registration.active());
  EXPECT_EQ(thread_driver(), nullptr);
}

TEST(WaitDriver, LatestRegistrationDrivesAndItsDropRestoresTheEarlierOne) {
  DrivingScope scope;
  ASSERT_TRUE(thread_may_drive());
  auto first = std::make_shared<CountingDriver>();
  auto second = std::make_shared<CountingDriver>();
  DriverRegistration outer(first);
  EXPECT_EQ(thread_driver(), first);
  {
    DriverRegistration inner(second);
    EXPECT_EQ(thread_driver(), second);
  }
  EXPECT_EQ(thread_driver(), first);
}

TEST(WaitDriver, RegistrationsEndingOutOfOrderLeaveTheOneStillWaitingDriving) {
  // Several tasks of one thread wait on streams at once (a run's lanes) and
  // their answers come in any order.
  DrivingScope scope;
  auto first = std::make_shared<CountingDriver>();
  auto second = std::make_shared<CountingDriver>();
  std::optional<DriverRegistration> early(std::in_place, first);
  std::optional<DriverRegistration> late(std::in_place, second);
  early.reset();
  EXPECT_EQ(thread_driver(), second);
  late.reset();
  EXPECT_EQ(thread_driver(), nullptr);
}

// A driver that sleeps until its deadline unless woken.
struct SleepingDriver final : WaitDriver {
  bool drive_until(std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return wakes > 0; });
    return true;
  }
  void wake() override {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  }
  int woken() {
    std::lock_guard lock(mu);
    return wakes;
  }
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
};

TEST(WaitDriver, WorkHandedInFromAnotherThreadWakesTheDriveInProgressAndOnlyThat) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto wake = std::make_shared<DriveWake>();
  const WakingExecutor executor(io.get_executor(), wake.get());
  auto driver = std::make_shared<SleepingDriver>();
  int ran = 0;

  // Work the owning thread hands itself wakes nothing, driving or not.
  asio::post(executor, [&] { ++ran; });
  wake->enter(driver);
  asio::post(executor, [&] { ++ran; });
  EXPECT_EQ(driver->woken(), 0);
  EXPECT_EQ(io.poll(), 2u);

  // Another thread's work ends the drive long before its deadline.
  std::thread other([&] { asio::post(executor, [&] { ++ran; }); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  driver->drive_until(deadline);
  other.join();
  wake->leave();
  EXPECT_EQ(driver->woken(), 1);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(io.poll(), 1u);
  EXPECT_EQ(ran, 3);

  // Once the owner has left the drive, handed-in work is found by its next
  // look at the context instead.
  std::thread([&] { asio::post(executor, [&] { ++ran; }); }).join();
  EXPECT_EQ(driver->woken(), 1);
  EXPECT_EQ(io.poll(), 1u);
}

TEST(WaitDriver, DriverBelongsToItsOwnThreadAndEndsWithTheScope) {
  auto driver = std::make_shared<CountingDriver>();
  {
    DrivingScope scope;
    DriverRegistration registration(driver);
    std::thread([] {
      EXPECT_FALSE(thread_may_drive());
      EXPECT_EQ(thread_driver(), nullptr);
    }).join();
  }
  EXPECT_FALSE(thread_may_drive());
  EXPECT_EQ(thread_driver(), nullptr);
}

// A run's own thread is already serial, so its tasks share its executor;
// a pool's tasks get a strand, and never overlap.
TEST(WaitDriver, SerialExecutorIsTheRunsOwnOrAStrandOnAPool) {
  asio::io_context io;
  DriveWake wake;
  const asio::any_io_executor run_executor = WakingExecutor(io.get_executor(), &wake);
  EXPECT_TRUE(runs_serially(run_executor));
  EXPECT_TRUE(serial_executor(run_executor) == run_executor);

  asio::thread_pool pool(4);
  const asio::any_io_executor pool_executor = pool.get_executor();
  EXPECT_FALSE(runs_serially(pool_executor));
  const asio::any_io_executor serial = serial_executor(pool_executor);
  EXPECT_FALSE(serial == pool_executor);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int count = 0;  // only ever touched by one task at a time
  for (int i = 0; i < 2000; ++i) {
    asio::post(serial, [&] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++count;
      inside.fetch_sub(1);
    });
  }
  pool.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace korvex_base::async
