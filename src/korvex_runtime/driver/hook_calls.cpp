// How the route's loop awaits its hooks: observers' failures are logged
// inside the route's span and otherwise ignored; transforms are timed into
// the route's telemetry.
#include <utility>

#include "korvex_runtime/driver/internal/operations.hpp"
#include "korvex_runtime/hooks/invoke.hpp"

namespace korvex_runtime::driver {

asio::awaitable<void> notify(Route& route, hooks::HookOp op, hooks::RuntimeHooks::Outcome call) {
  auto outcome = co_await std::move(call);
  if (!outcome) {
    // The guard is made only after the await has finished, so the span is not left entered while
    // this coroutine is suspended.
    korvex_base::log::SpanGuard span(route.span);
    hooks::warn_hook_failed(hooks::hook_name(op), outcome.error());
  }
}

void record_skipped_transform(Route& route, std::string_view telemetry_op) {
  telemetry::lock_agg(*route.telemetry)->record(telemetry_op, "runner", 0.0, "rpc.total", telemetry::Unit::Ms);
}

asio::awaitable<tl::expected<std::optional<SpaceValue>, RuntimeError>> timed_transform(
    Route& route, hooks::HookOp op, std::string_view telemetry_op, hooks::RuntimeHooks::Transformed call) {
  // The measurement spans the whole await, so time the hook spends suspended counts too.
  const auto started = Clock::now();
  auto outcome = co_await std::move(call);
  const double took = telemetry::millis(korvex_base::Duration::from_chrono(Clock::now() - started));
  // The lock is a temporary that ends with this statement and is taken after the await, so it is
  // not held while the hook runs.
  telemetry::lock_agg(*route.telemetry)->record(telemetry_op, "runner", took, "rpc.total", telemetry::Unit::Ms);
  if (!outcome) {
    {
      korvex_base::log::SpanGuard span(route.span);
      hooks::warn_hook_failed(hooks::hook_name(op), outcome.error());
    }
    // The error is moved out only here, because the warning above still reads it.
    co_return tl::unexpected(RuntimeError::hook(std::move(outcome).error()));
  }
  // An empty optional passes through as success.
  co_return std::move(*outcome);
}

}  // namespace korvex_runtime::driver
