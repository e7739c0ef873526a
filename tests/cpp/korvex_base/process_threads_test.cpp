// Threads that outlive their starter: named, on record while they run, and
// their end known once everything they held is gone.
#include "korvex_base/process_threads.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// One plain walk of /proc/self/task, as a reader that trusts a single walk
// takes it.
std::vector<pid_t> one_walk() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* e = ::readdir(dir)) {
    char* rest = nullptr;
    const long id = std::strtol(e->d_name, &rest, 10);
    if (rest != e->d_name && *rest == '\0') ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return ids;
}

bool lists(const std::vector<pid_t>& ids, pid_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Rounds in which `earlier` threads end while this thread lists, and a thread
// started after them keeps running throughout: how many listings left the
// running thread out.
int listings_missing_a_running_thread(const std::function<std::vector<pid_t>()>& list, int rounds) {
  constexpr int kEarlier = 4;
  constexpr int kListingsPerRound = 3;
  int missing = 0;
  for (int round = 0; round < rounds; ++round) {
    std::promise<void> go;
    const std::shared_future<void> gate = go.get_future().share();
    std::atomic<bool> done{false};
    std::promise<pid_t> later_started;
    std::vector<std::thread> earlier;
    for (int i = 0; i < kEarlier; ++i) {
      earlier.emplace_back([gate] { gate.wait(); });
    }
    std::thread later([&] {
      later_started.set_value(::gettid());
      while (!done.load(std::memory_order_acquire)) std::this_thread::sleep_for(1ms);
    });
    const pid_t later_id = later_started.get_future().get();
    go.set_value();
    for (int i = 0; i < kListingsPerRound; ++i) {
      if (!lists(list(), later_id)) ++missing;
    }
    for (std::thread& t : earlier) t.join();
    done.store(true, std::memory_order_release);
    later.join();
  }
  return missing;
}

TEST(ProcessThreadIds, ListsThisThreadAndARunningOneSortedOnce) {
  std::atomic<pid_t> other{0};
  std::promise<void> release;
  std::thread t([&other, gate = release.get_future()] {
    other.store(::gettid());
    gate.wait();
  });
  while (other.load() == 0) std::this_thread::yield();
  const std::vector<pid_t> ids = korvex_base::process_thread_ids();
  release.set_value();
  t.join();
  EXPECT_TRUE(lists(ids, ::gettid()));
  EXPECT_TRUE(lists(ids, ::getpid()));
  EXPECT_TRUE(lists(ids, other.load()));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// The kernel's walk goes on from the thread it listed last; when that one has
// ended meanwhile, the walk stops there and threads started after it, still
// running, are left out. A whole listing never leaves them out.
TEST(ProcessThreadIds, ARunningThreadIsListedWhileEarlierThreadsEnd) {
  constexpr int kRounds = 1000;
  const int whole_missing = listings_missing_a_running_thread(korvex_base::process_thread_ids, kRounds);
  // The same rounds with one walk each, for comparison: it does miss, though
  // not in every run, so it is only reported.
  const int one_walk_missing = listings_missing_a_running_thread(one_walk, kRounds);
  std::cout << "listings leaving out a running thread in " << kRounds * 3 << ": whole listing " << whole_missing
            << ", one walk " << one_walk_missing << "\n";
  RecordProperty("one_walk_missing", one_walk_missing);
  EXPECT_EQ(whole_missing, 0);
}

}  // namespace
