// The close hook at the end of a server's life: it runs under its time limit
// and, when late, is abandoned rather than stopped, so the runtime it runs on
// must outlive it. These helpers keep that promise.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/lifecycle/close_timeout.hpp"

namespace korvex::serve {

using CloseResult = tl::expected<void, std::string>;

// A close hook: a coroutine that closes what it owns. The function object is
// kept alive until the coroutine ends, even past the time limit.
using CloseHook = std::function<asio::awaitable<CloseResult>()>;

struct HookOutcome {
  CloseResult outcome;
  // Set when the hook was abandoned at its time limit: it may still run on
  // the runtime, and ends when this becomes ready.
  std::optional<std::shared_future<void>> still_running;
};

using korvex_grpc::lifecycle::LateCloseText;

// Runs `hook` on `runtime` and blocks this thread (never one of the
// runtime's) until it ends or `timeout` passes ("close timed out after {}ms",
// or what `late` makes of it).
HookOutcome run_close_hook(korvex_base::async::Runtime& runtime, korvex_base::Duration timeout, CloseHook hook,
                           LateCloseText late = {});

// Stops the runtime here, or, when an abandoned close is still running on
// it, on a thread of its own once that close has ended, so nobody waits for
// it and nothing wakes on a runtime that is gone.
void release_runtime(std::shared_ptr<korvex_base::async::Runtime> runtime,
                     std::optional<std::shared_future<void>> close_pending);

}  // namespace korvex::serve
