/*
 * Checks two ways of bounding a stop: a limit on an asynchronous close hook, and a grace period
 * for a gRPC server. The hook tests run slow_close through observe, which stores the outcome and
 * the elapsed time in an Observed that the test reads once the io_context has run. The server test
 * starts a real listener on loopback and times its shutdown.
 */
#include "korvex_grpc/lifecycle/close_timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "korvex_base/async/run_util.hpp"

using korvex_base::Duration;
using korvex_grpc::lifecycle::await_close_with_timeout;
using korvex_grpc::lifecycle::shutdown_with_grace;
using Outcome = tl::expected<void, std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

asio::awaitable<Outcome> slow_close(std::chrono::milliseconds d, Outcome result) {
  co_await korvex_test::sleep_for(d);
  co_return result;
}

struct Observed {
  std::optional<Outcome> outcome;
  Clock::duration took{};
};

// An asio awaitable does not start until it is awaited, so the clock is read before the hook
// begins. out is held by reference and must outlive the coroutine.
asio::awaitable<void> observe(std::optional<Duration> limit, asio::awaitable<Outcome> close, Observed& out) {
  auto start = Clock::now();
  out.outcome = co_await await_close_with_timeout(limit, std::move(close));
  out.took = Clock::now() - start;
}

TEST(AwaitCloseWithTimeout, LateHookGivesTheTimeoutText) {
  asio::io_context ctx;
  Observed seen;
  korvex_test::spawn(ctx, observe(Duration::from_millis(50), slow_close(600ms, {}), seen));
  ASSERT_TRUE(korvex_test::run_threads(ctx, 2, 10s));
  ASSERT_TRUE(seen.outcome.has_value());
  ASSERT_FALSE(seen.outcome->has_value());
  EXPECT_EQ(seen.outcome->error(), "close timed out after 50ms");
  // The limit is 50 ms and the hook needs 600 ms, so finishing below 500 ms shows the result came
  // from the limit.
  EXPECT_LT(seen.took, 500ms) << "the late hook must not be waited for";
}

TEST(AwaitCloseWithTimeout, HookWithinTheLimitGivesItsOutcome) {
  struct Case {
    std::optional<Duration> limit;
    Outcome result;
  };
  const Case cases[] = {
      {Duration::from_secs(5), {}},
      {Duration::from_secs(5), tl::unexpected(std::string("environment error: [Internal] close failed"))},
      {std::nullopt, {}},
      {std::nullopt, tl::unexpected(std::string("boom"))},
      {Duration::max(), tl::unexpected(std::string("boom"))},
  };
  // The hook takes 10 ms, well within 5 s. No limit and Duration::max() must both let it finish,
  // and its own error text must come through unchanged.
  for (const auto& c : cases) {
    asio::io_context ctx;
    Observed seen;
    korvex_test::spawn(ctx, observe(c.limit, slow_close(10ms, c.result), seen));
    ASSERT_TRUE(korvex_test::run_threads(ctx, 2, 10s));
    ASSERT_TRUE(seen.outcome.has_value());
    EXPECT_EQ(seen.outcome->has_value(), c.result.has_value());
    if (!c.result) {
      EXPECT_EQ(seen.outcome->error(), c.result.error());
    }
  }
}

TEST(ShutdownWithGrace, StopsAnIdleServerWithAnyGrace) {
  for (std::optional<Duration> grace : {std::optional<Duration>(), std::optional<Duration>(Duration::from_millis(100)),
                                        std::optional<Duration>(Duration::max())}) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    grpc::CallbackGenericService nothing;  // a server needs some service to start
    builder.RegisterCallbackGenericService(&nothing);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto start = Clock::now();
    shutdown_with_grace(*server, grace);
    server->Wait();
    // Grace is an upper bound, not a fixed wait: with nothing in flight even Duration::max() has
    // to return promptly.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

}  // namespace
