// One environment or model call run under a time limit, with an exception
// it throws carried back to the caller instead of being lost with the
// abandoned task.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_runtime/bounded.hpp"

namespace korvex_runtime::driver {

// The call's value, or none when the limit passed first (the call is then
// told to stop and left behind). A limit beyond the clock's range is none.
template <typename F, typename T = typename korvex_runtime::detail::awaitable_value<std::invoke_result_t<F&>>::type>
asio::awaitable<std::optional<T>> call_within(F call, korvex_base::Duration limit) {
  using Caught = std::variant<T, std::exception_ptr>;
  auto guarded = [call = std::move(call)]() mutable -> asio::awaitable<Caught> {
    try {
      auto op = call();
      T value = co_await std::move(op);
      co_return Caught(std::in_place_index<0>, std::move(value));
    } catch (...) {
      co_return Caught(std::in_place_index<1>, std::current_exception());
    }
  };
  auto outcome = co_await run_bounded(std::move(guarded), limit);
  if (!outcome) {
    if (outcome.error() == BoundedFailure::TimedOut) co_return std::nullopt;
    throw std::runtime_error("call ended without a result");
  }
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  co_return std::move(std::get<0>(*outcome));
}

}  // namespace korvex_runtime::driver
