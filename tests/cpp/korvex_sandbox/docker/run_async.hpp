// Runs a coroutine of the sandbox on a strand of a small runtime and waits
// for its result, as the start flow does.
#pragma once

#include <future>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "korvex_base/async/runtime.hpp"

namespace korvex_sandbox::testkit {

template <typename T>
T run_async(asio::awaitable<T> op) {
  korvex_base::async::Runtime runtime(korvex_base::async::Runtime::Options{"sandbox-test", 2, 1});
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  asio::co_spawn(asio::make_strand(runtime.executor()), std::move(op), [done](std::exception_ptr e, T value) {
    if (e)
      done->set_exception(e);
    else
      done->set_value(std::move(value));
  });
  T value = result.get();
  runtime.join();
  return value;
}

}  // namespace korvex_sandbox::testkit
