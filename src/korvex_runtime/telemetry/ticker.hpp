// The telemetry ticker: a task that, once per period, takes the window
// statistics of the run's aggregator, empties the windows and hands the
// statistics to the hooks' on_telemetry. Dropping the handle stops it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_runtime/hooks/runtime_hooks.hpp"
#include "korvex_runtime/telemetry/aggregator.hpp"

namespace korvex_runtime::telemetry {

inline constexpr korvex_base::Duration kMinTickPeriod = korvex_base::Duration::from_millis(1);

class TelemetryTicker {
 public:
  // None for a zero interval: windowed telemetry is off. Shorter intervals
  // tick every millisecond. The first tick falls one period after the start;
  // ticks missed while a hook ran are skipped, not caught up.
  static std::optional<TelemetryTicker> spawn(const asio::any_io_executor& executor,
                                              std::shared_ptr<SharedAggregator> aggregator,
                                              hooks::SharedHooks hooks, korvex_base::Duration interval,
                                              std::string session_id, hooks::RuntimeEnvContext context);

  TelemetryTicker(TelemetryTicker&& o) noexcept = default;
  TelemetryTicker& operator=(TelemetryTicker&& o) noexcept;
  TelemetryTicker(const TelemetryTicker&) = delete;
  TelemetryTicker& operator=(const TelemetryTicker&) = delete;
  ~TelemetryTicker() { abort(); }

  // Starts no further hook call and stops the task at its next wait.
  void abort();

  struct Control {
    explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    std::atomic<bool> stopped{false};
  };

 private:
  explicit TelemetryTicker(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

}  // namespace korvex_runtime::telemetry
