/*
 * Exercises TaskSet on a local io_context: spawned tasks run only while the context runs, and
 * try_next() hands over a finished result without waiting. The small coroutines supply one task
 * that finishes, one that throws and one that never finishes by itself.
 */
#include "korvex_runtime/driver/internal/task_set.hpp"

#include <chrono>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace korvex_runtime::testing {
namespace {

using driver::EnvOutcome;
using driver::TaskSet;

asio::awaitable<EnvOutcome> finishes(std::size_t group) {
  driver::StepOutcome outcome{nullptr, RuntimeEnvStep{}, Duration::zero(), group, 0};
  co_return EnvOutcome(std::move(outcome));
}

asio::awaitable<EnvOutcome> throws() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // call itself, before spawn() received a task.
  co_return EnvOutcome{};
}

asio::awaitable<EnvOutcome> hangs() {
  co_await hang();
  co_return EnvOutcome{};
}

TEST(TaskSet, YieldsEachFinishedTaskOnce) {
  asio::io_context io;
  TaskSet tasks(io.get_executor());
  tasks.spawn(finishes(3));
  EXPECT_FALSE(tasks.empty());
  // Nothing has run the context yet, so the task is pending and there is no result.
  EXPECT_FALSE(tasks.try_next().has_value());
  io.run();
  auto result = tasks.try_next();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<driver::StepOutcome>(std::get<EnvOutcome>(*result)).group, 3u);
  EXPECT_TRUE(tasks.empty());
  EXPECT_FALSE(tasks.try_next().has_value());
}

TEST(TaskSet, ReportsATaskThatThrowsWithItsText) {
  asio::io_context io;
  TaskSet tasks(io.get_executor());
  tasks.spawn(throws());
  io.run();
  auto result = tasks.try_next();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<driver::TaskFailed>(*result).description, "boom");
}

TEST(TaskSet, AbortStopsRunningTasksAndDropsTheirResults) {
  asio::io_context io;
  TaskSet tasks(io.get_executor());
  tasks.spawn(hangs());
  // Lets the task reach its wait first, so that the abort hits a running task and not an unstarted
  // one.
  io.run_for(std::chrono::milliseconds(10));
  tasks.abort_all();
  EXPECT_TRUE(tasks.empty());
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(io.stopped());  // the hanging task ended at its wait
  EXPECT_FALSE(tasks.try_next().has_value());
}

}  // namespace
}  // namespace korvex_runtime::testing
