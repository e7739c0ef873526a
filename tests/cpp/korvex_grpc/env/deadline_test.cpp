// Request deadlines: a late operation is drained to its end before the
// timeout is answered, and its outcome never leaks.
#include "korvex_grpc/env/deadline.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "korvex_base/log.hpp"

namespace korvex_grpc::env {
namespace {

using namespace std::chrono_literals;
namespace log = korvex_base::log;
using Clock = std::chrono::steady_clock;
using Reply = EnvReply<int>;

// An operation that takes `ms` and then succeeds with 42, fails, or throws.
enum class Outcome { Value, Error, Throw };
// The flag behind `ended` is set only after the wait, so it tells an operation that ran to its end
// from one that was dropped or not started. The caller owns the bool and must keep it alive until
// the coroutine finishes.
EnvOperation<int> slow(int ms, Outcome outcome, bool* ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  *ended = true;
  // Throwing and failing come after the flag is set, so those outcomes count as ended too.
  if (outcome == Outcome::Throw) throw std::runtime_error("boom");
  if (outcome == Outcome::Error) co_return tl::unexpected(error::EnvError::make(error::EnvErrorCode::Internal, "late"));
  co_return Reply{42, {}};
}

// Runs one operation to its end on the calling thread. io.run() returns only once the context has
// no work left, so whatever the deadline code still had pending there is finished before the
// result is read.
EnvResult<int> run(std::uint64_t timeout_ms, EnvOperation<int> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, run_env_op_with_deadline("env.step", timeout_ms, std::move(op)), asio::use_future);
  io.run();
  // An exception that escaped the coroutine would be rethrown here and fail the test.
  return future.get();
}

TEST(DeadlineTest, OperationWithinItsDeadlineKeepsItsOutcome) {
  struct Case {
    std::uint64_t timeout_ms;
    Outcome outcome;
  };
  // A timeout of 0 must act as no deadline, because the operation takes 50 ms and still has to
  // succeed. The largest 64-bit value must not wrap into a deadline in the past when it is turned
  // into a time point.
  for (Case c : {Case{0, Outcome::Value}, Case{std::numeric_limits<std::uint64_t>::max(), Outcome::Value},
                 Case{5000, Outcome::Value}, Case{5000, Outcome::Error}}) {
    bool ended = false;
    auto result = run(c.timeout_ms, slow(50, c.outcome, &ended));
    EXPECT_TRUE(ended);
    if (c.outcome == Outcome::Value) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->response, 42);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, "late");
    }
  }
}

TEST(DeadlineTest, LateOperationIsDrainedThenAnsweredAsTimeout) {
  for (Outcome outcome : {Outcome::Value, Outcome::Error}) {
    log::testing::Capture capture("warn");
    bool ended = false;
    const auto start = Clock::now();
    auto result = run(100, slow(300, outcome, &ended));
    EXPECT_TRUE(ended);
    // A reply sent at the 100 ms deadline would fail this check. The bound sits 20 ms under the
    // operation's 300 ms to leave some slack.
    EXPECT_GE(Clock::now() - start, 280ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, error::EnvErrorCode::Timeout);
    EXPECT_EQ(result.error().message, "env.step timed out after 100ms");
    EXPECT_TRUE(result.error().is_recoverable);

    // The first warning reports the timeout itself and the second says what became of the late
    // outcome, so their order matters.
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(*records[0].field("timeout_ms"), "100");
    if (outcome == Outcome::Value) {
      EXPECT_EQ(records[1].message,
                "env.step completed after its deadline; result discarded (client already received a timeout error)");
    } else {
      EXPECT_EQ(records[1].message,
                "env.step failed after its deadline; error discarded (client already received a timeout error)");
      EXPECT_EQ(*records[1].field("error"), "\"[Internal] late\"");
    }
  }
}

TEST(DeadlineTest, ThrowingOperationBecomesInternalError) {
  // Both the path without a deadline and the one with a deadline must turn the exception into an
  // error. Unlike a timeout, it is not recoverable.
  for (std::uint64_t timeout_ms : {std::uint64_t{0}, std::uint64_t{5000}}) {
    bool ended = false;
    auto result = run(timeout_ms, slow(10, Outcome::Throw, &ended));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, error::EnvErrorCode::Internal);
    EXPECT_FALSE(result.error().is_recoverable);
    EXPECT_EQ(result.error().message, "env.step raised an exception: boom");
  }
}

TEST(DeadlineTest, DeadlinePassedBeforeTheOperationStartsNeverRunsIt) {
  log::testing::Capture capture("warn");
  bool ended = false;
  asio::io_context io;
  // The request arrived 200 ms ago with a 100 ms budget.
  auto future = asio::co_spawn(
      io,
      run_env_op_with_deadline("env.step", 100, slow(10, Outcome::Value, &ended), {}, Clock::now() - 200ms),
      asio::use_future);
  io.run();
  auto result = future.get();
  EXPECT_FALSE(ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "env.step timed out after 100ms");
  // Only the timeout is logged: nothing ran, so there is no late outcome to discard.
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(DeadlineTest, DeadlineCountsFromTheGivenStart) {
  bool ended = false;
  asio::io_context io;
  // 150 ms of a 300 ms budget are gone: a 200 ms operation is late.
  auto future = asio::co_spawn(
      io, run_env_op_with_deadline("env.step", 300, slow(200, Outcome::Value, &ended), {}, Clock::now() - 150ms),
      asio::use_future);
  io.run();
  auto result = future.get();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(result.has_value());
  // The message names the whole 300 ms budget, not the 150 ms that were left. Counted from the
  // call instead, the 200 ms operation would have been in time.
  EXPECT_EQ(result.error().message, "env.step timed out after 300ms");
}

}  // namespace
}  // namespace korvex_grpc::env
