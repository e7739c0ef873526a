// Test helpers: a small multi-threaded io_context on which test bodies run
// coroutines to completion (each on its own strand) with a time limit, plus
// a timer race for abandoning an operation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace korvex_test {

class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 2) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~AsyncRunner() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& context() { return ctx_; }

  // Starts the coroutine made by `f` (a callable returning an awaitable);
  // the future holds its result.
  template <typename F>
  auto start(F f) {
    using T = typename decltype(f())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        asio::make_strand(ctx_),
        [f = std::move(f), promise]() mutable -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await f();
              promise->set_value();
            } else {
              promise->set_value(co_await f());
            }
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        },
        asio::detached);
    return future;
  }

  // Runs it to completion; a coroutine still running after `limit` fails the
  // test by throwing.
  template <typename F>
  auto run(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = start(std::move(f));
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The operation's result, or none when `limit` passed first (the operation
// is then abandoned).
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace korvex_test
