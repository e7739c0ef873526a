// Test helpers: run coroutines on an io_context with several threads and give
// up (failing the test) if they do not all finish in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace korvex_test {

// Runs the context on `threads` threads until it runs out of work or `limit`
// passes; returns false when time ran out (work was left hanging).
inline bool run_threads(asio::io_context& ctx, int threads, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> ts;
  std::exception_ptr failure;
  std::mutex fm;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      try {
        ctx.run_until(deadline);
      } catch (...) {
        std::lock_guard l(fm);
        failure = std::current_exception();
        ctx.stop();
      }
    });
  for (auto& t : ts) t.join();
  if (failure) std::rethrow_exception(failure);
  bool finished = ctx.stopped();
  if (!finished) ctx.stop();
  return finished;
}

// Spawns a coroutine, on its own strand, whose exceptions escape from run().
// Coroutines run in parallel on the context's threads, but each one's
// awaitable operators (`||`) stay on its strand, as asio requires.
template <typename Awaitable>
void spawn(asio::io_context& ctx, Awaitable&& a) {
  asio::co_spawn(asio::make_strand(ctx), std::forward<Awaitable>(a), [](std::exception_ptr e, auto&&...) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs one coroutine to its end on a context of its own and returns its
// value (or rethrows its exception).
template <typename T>
T run_to_end(asio::awaitable<T> a) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.run();
  return result.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace korvex_test
