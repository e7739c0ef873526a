// Waiting on a thread outside a runtime for a coroutine run on it.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "korvex_base/async/runtime.hpp"

namespace korvex_base::async {

// Runs `op` on the runtime and blocks this thread (never one of the
// runtime's) until it has finished; an exception it threw is rethrown here.
template <typename T>
T block_on(Runtime& runtime, asio::awaitable<T> op) {
  // Shared with the completion: this thread may return while set_value is
  // still finishing on the runtime's thread.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  asio::co_spawn(runtime.executor(), std::move(op), [done](std::exception_ptr e, T value) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value(std::move(value));
    }
  });
  return result.get();
}

}  // namespace korvex_base::async
