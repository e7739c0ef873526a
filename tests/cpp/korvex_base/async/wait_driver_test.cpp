#include "korvex_base/async/wait_driver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

}  // namespace
}  // namespace korvex_base::async
