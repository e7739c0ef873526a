/*
 * Reports the window statistics periodically from a coroutine on a strand. spawn creates the
 * shared Control and starts tick_loop, which sleeps until the next tick, takes and clears the
 * windows under the aggregator's lock, and awaits the hook after releasing it. abort sets a flag
 * and posts a cancellation to the same strand. The coroutine holds its own reference to Control,
 * so that state outlives the handle.
 */
#include "korvex_runtime/telemetry/ticker.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_runtime/hooks/invoke.hpp"

namespace korvex_runtime::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

// The first multiple of `period` after `start` that lies after `now`, or
// none when it cannot be represented.
std::optional<Clock::time_point> next_tick(Clock::time_point start, Clock::time_point now,
                                           std::chrono::nanoseconds period) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // With a period of 100 ms and 250 ms elapsed, ticks is 2 and the result is start + 300 ms. The
  // division needs a non-zero period, which spawn guarantees.
  const std::int64_t ticks = elapsed.count() < 0 ? 0 : elapsed.count() / period.count();
  std::int64_t next = 0;
  std::int64_t offset = 0;
  if (__builtin_add_overflow(ticks, std::int64_t{1}, &next) ||
      __builtin_mul_overflow(next, period.count(), &offset))
    return std::nullopt;
  // Comparing with the room left before the clock's maximum keeps the addition below from
  // overflowing.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start);
  if (offset >= room.count()) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(offset));
}

asio::awaitable<void> tick_loop(std::shared_ptr<TelemetryTicker::Control> control,
                                std::shared_ptr<SharedAggregator> aggregator, hooks::SharedHooks hooks,
                                std::chrono::nanoseconds period, std::string session_id,
                                hooks::RuntimeEnvContext context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (;;) {
    auto at = next_tick(start, Clock::now(), period);
    // A period beyond the clock's range never ticks.
    if (at) {
      timer.expires_at(*at);
    } else {
      timer.expires_at(Clock::time_point::max());
    }
    // A cancelled wait throws, which ends the coroutine.
    co_await timer.async_wait(asio::use_awaitable);
    // A wait that had already completed when abort ran can no longer be cancelled; the flag
    // catches that case.
    if (control->stopped.load(std::memory_order_acquire)) co_return;

    TelemetrySnapshot window;
    {
      // Snapshot and flush share one hold of the lock, so no value recorded in between is lost.
      // The block ends before the co_await, so recording is not held up by a slow hook.
      auto agg = lock_agg(*aggregator);
      window = agg->snapshot(false);
      agg->flush_window();
    }
    if (window.stats.empty()) continue;

    // Built as a named value first: g++ 12 destroys a braced temporary
    // argument of a coroutine call inside co_await twice.
    hooks::TelemetrySnapshotEvent event{session_id, context, std::move(window.stats), false};
    auto call = hooks->on_telemetry(std::move(event));
    auto outcome = co_await std::move(call);
    if (!outcome) hooks::warn_hook_failed("on_telemetry (window)", outcome.error());
  }
}

}  // namespace

std::optional<TelemetryTicker> TelemetryTicker::spawn(const asio::any_io_executor& executor,
                                                      std::shared_ptr<SharedAggregator> aggregator,
                                                      hooks::SharedHooks hooks, korvex_base::Duration interval,
                                                      std::string session_id, hooks::RuntimeEnvContext context) {
  if (interval.is_zero()) return std::nullopt;
  const auto period = std::max(interval, kMinTickPeriod).to_chrono();
  auto control = std::make_shared<Control>(asio::make_strand(executor));
  asio::co_spawn(control->strand,
                 tick_loop(control, std::move(aggregator), std::move(hooks), period, std::move(session_id),
                           std::move(context)),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
  return TelemetryTicker(std::move(control));
}

TelemetryTicker& TelemetryTicker::operator=(TelemetryTicker&& o) noexcept {
  if (this != &o) {
    // Without this the old task would run on with no handle left to stop it.
    abort();
    control_ = std::move(o.control_);
  }
  return *this;
}

void TelemetryTicker::abort() {
  if (!control_) return;
  // Emptying control_ makes a second abort, such as the destructor's, do nothing.
  auto control = std::move(control_);
  control->stopped.store(true, std::memory_order_release);
  // A cancellation signal is not thread-safe, so it is emitted on the strand that runs the
  // coroutine.
  asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace korvex_runtime::telemetry
