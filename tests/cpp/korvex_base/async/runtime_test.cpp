// The owned async runtime: named threads, blocking work kept off the async
// side, and the two ways of stopping.
#include "korvex_base/async/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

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

}  // namespace
}  // namespace korvex_base::async
