// Threads that outlive their starter: named, on record while they run, and
// their end known once everything they held is gone.
#include "korvex_base/process_threads.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using korvex_base::ProcessThreads;
using namespace std::chrono_literals;

std::string name_of_this_thread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool is_running(const std::string& name) {
  const auto names = ProcessThreads::running();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ProcessThreads, AThreadIsNamedAndOnRecordUntilItHasLetGoOfWhatItHeld) {
  std::promise<void> release;
  std::promise<std::string> named;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto ended = ProcessThreads::start("kvx-pt-held", [&named, gate = release.get_future(), held = std::move(held)] {
    named.set_value(name_of_this_thread());
    gate.wait();
  });
  EXPECT_EQ(named.get_future().get(), "kvx-pt-held");
  EXPECT_TRUE(is_running("kvx-pt-held"));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(watch.expired());
  release.set_value();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(is_running("kvx-pt-held"));
}

TEST(ProcessThreads, AnEmptyNameKeepsTheStartersName) {
  std::string seen;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "kvx-pt-parent");
    ProcessThreads::start("", [&seen] { seen = name_of_this_thread(); }).wait();
  }).join();
  EXPECT_EQ(seen, "kvx-pt-parent");
}

TEST(ProcessThreads, AThreadMayLetGoOfTheLastHandleOfItsOwnStarter) {
  // The starter's state is destroyed on the started thread itself: nothing
  // joins there, so nothing waits on itself.
  struct Starter {
    ProcessThreads::Ended ended;
  };
  auto starter = std::make_shared<Starter>();
  std::promise<void> go;
  starter->ended = ProcessThreads::start("kvx-pt-self", [gate = go.get_future(), starter]() mutable {
    gate.wait();
    starter.reset();
  });
  auto ended = starter->ended;
  starter.reset();
  go.set_value();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

TEST(ProcessThreads, AForkedChildStartsWithNoRecordsAndCanStartThreads) {
  std::promise<void> release;
  auto ended = ProcessThreads::start("kvx-pt-parent", [gate = release.get_future()] { gate.wait(); });
  ASSERT_TRUE(is_running("kvx-pt-parent"));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    bool ok = !is_running("kvx-pt-parent");
    auto own = ProcessThreads::start("kvx-pt-child", [] {});
    ok = ok && own.wait_for(10s) == std::future_status::ready && ProcessThreads::running().empty();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  release.set_value();
  ended.wait();
}

}  // namespace
