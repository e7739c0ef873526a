// The owned async runtime: named threads, blocking work kept off the async
// side, and the two ways of stopping.
#include "korvex_base/async/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include "support/thread_listing.hpp"

namespace korvex_base::async {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RuntimeTest, ThreadsCarryTheRuntimeNameCutTo15Bytes) {
  Runtime runtime({.name = "korvex-env-server", .worker_threads = 2, .blocking_threads = 1});
  std::promise<std::string> worker, blocking;
  asio::post(runtime.executor(), [&] { worker.set_value(thread_name()); });
  asio::post(runtime.blocking_executor(), [&] { blocking.set_value(thread_name()); });
  EXPECT_EQ(worker.get_future().get().substr(0, 15), std::string("korvex-env-server-0").substr(0, 15));
  EXPECT_EQ(blocking.get_future().get(), std::string("korvex-env-server-b0").substr(0, 15));
  EXPECT_FALSE(runtime.on_runtime_thread());
}

TEST(RuntimeTest, BlockingCallDoesNotHoldUpTheAsyncSide) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(runtime.blocking_executor(), [released] { released.wait(); });
  std::promise<void> ran;
  asio::post(runtime.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(RuntimeTest, JoinLetsQueuedWorkFinishAndStopAbandonsIt) {
  for (bool graceful : {true, false}) {
    Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    std::atomic<bool> timer_fired{false};
    std::promise<void> started;
    asio::post(runtime.executor(), [&] {
      auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), 100ms);
      timer->async_wait([&, timer](std::error_code ec) { timer_fired = !ec; });
      started.set_value();
    });
    started.get_future().wait();
    if (graceful) {
      runtime.join();
    } else {
      runtime.stop();
    }
    EXPECT_EQ(timer_fired.load(), graceful);
    runtime.stop();  // idempotent after either
  }
}

TEST(RuntimeTest, APollingBlockingPoolRunsEveryCallAndJoinsOrStops) {
  for (bool graceful : {true, false}) {
    Runtime runtime({.worker_threads = 1, .blocking_threads = 2, .poll_blocking = true});
    // Calls close behind each other (taken while the thread polls) and after
    // pauses longer than its polling budget (taken after it slept).
    for (int i = 0; i < 40; ++i) {
      std::promise<void> ran;
      asio::post(runtime.blocking_executor(), [&] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << i;
      if (i % 10 == 9) std::this_thread::sleep_for(5ms);
    }
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> queued_ran{0};
    asio::post(runtime.blocking_executor(), [released] { released.wait(); });
    asio::post(runtime.blocking_executor(), [released] { released.wait(); });
    asio::post(runtime.blocking_executor(), [&] { ++queued_ran; });
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
    if (graceful) {
      runtime.join();
      EXPECT_EQ(queued_ran.load(), 1);
    } else {
      runtime.stop();
    }
    releaser.join();
  }
}

TEST(RuntimeTest, APollingBlockingPoolRunsACallWhileItsPollingThreadIsHeld) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 3, .poll_blocking = true});
  // Calls close behind each other: one thread polls for them, the others
  // stand by.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    asio::post(runtime.blocking_executor(), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << i;
  }
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> held;
  asio::post(runtime.blocking_executor(), [&held, released] {
    held.set_value();
    released.wait();
  });
  ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    asio::post(runtime.blocking_executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(i));
  }
  release.set_value();
  runtime.join();
}

// Whether `count` threads carry the prefix within 10 s (threads name
// themselves once they run). Each count is of a whole listing: threads
// ending under a listing must not make it look as if they had all gone.
bool threads_become(const std::string& prefix, int count) {
  using korvex_test::threads_named;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (threads_named(prefix) != count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return threads_named(prefix) == count;
}

TEST(RuntimeTest, TheLastOwnerLettingGoOnARuntimeThreadEndsItWithoutJoiningItself) {
  struct Case {
    const char* name;
    bool blocking;
    bool graceful;
  };
  for (const Case& c : {Case{"kvx-drop-w", false, false}, Case{"kvx-drop-b", true, false},
                        Case{"kvx-join-w", false, true}}) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<Runtime>(Runtime::Options{.name = c.name, .worker_threads = 2,
                                                              .blocking_threads = 2});
    ASSERT_TRUE(threads_become(c.name, 4));
    std::promise<bool> on_own_thread;
    auto executor = c.blocking ? runtime->blocking_executor() : runtime->executor();
    asio::post(executor, [owner = std::move(runtime), &on_own_thread, graceful = c.graceful]() mutable {
      on_own_thread.set_value(owner->on_runtime_thread());
      if (graceful) owner->join();
      owner.reset();  // the last reference, on one of its own threads
    });
    ASSERT_TRUE(on_own_thread.get_future().get());
    // The process goes on, and every thread of the runtime ends.
    EXPECT_TRUE(threads_become(c.name, 0));
  }
}

}  // namespace
}  // namespace korvex_base::async
