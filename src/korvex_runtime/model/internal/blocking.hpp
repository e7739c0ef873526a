// Running a synchronous call on the blocking pool and awaiting it. Whatever
// the call throws is caught on the pool thread and comes back as its text,
// so a failing model call never reaches the caller's executor or ends the
// process. A call made on a thread that runs its own calls (a local run's
// calling thread, see CallerRuns) runs there at once, with nothing handed
// over. A call made on a thread standing in for the model server's poller
// runs on that thread, right after the event in hand, instead of waking a
// pool thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/caller_runs.hpp"
#include "korvex_base/async/stand_in.hpp"
#include "korvex_base/exception_text.hpp"

namespace korvex_runtime::model::detail {

// `fn`'s result, or the text of what escaped it.
template <typename F>
tl::expected<std::invoke_result_t<F&>, std::string> call_caught(F& fn) {
  try {
    return fn();
  } catch (...) {
    return tl::unexpected(korvex_base::exception_text(std::current_exception()));
  }
}

// The call's result, or the text of what escaped it. `fn` is moved from
// when the returned awaitable is first resumed, so pass a named object that
// outlives the co_await (GCC 12 destroys lambda temporaries of a co_await
// expression twice).
template <typename F>
asio::awaitable<tl::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>> run_blocking(
    asio::any_io_executor pool, F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Outcome = tl::expected<R, std::string>;
  if (korvex_base::async::CallerRuns::here()) {
    std::decay_t<F> here(std::move(fn));
    co_return call_caught(here);
  }
  // optional<> because the spawn completion default-constructs its value.
  auto task = [fn = std::decay_t<F>(std::move(fn))]() mutable -> asio::awaitable<std::optional<Outcome>> {
    co_return call_caught(fn);
  };
  asio::any_io_executor target = pool;
  if (auto here = korvex_base::async::StandIn::here()) target = *here;
  std::optional<Outcome> out = co_await asio::co_spawn(target, std::move(task), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace korvex_runtime::model::detail
