// The runtime driver: runs one route of whole episodes between one
// environment and one model, with chunked actions, observation history,
// seeds, episode ids, trial indices, adapter evictions, observer hooks and
// windowed telemetry, and hands back a report or the error that ended it.
//
//   RuntimeDriver driver(spec, env, std::optional<Model>(std::move(model)), hooks);
//   auto outcome = co_await std::move(driver).run_with_cancellation_reason(token, "interrupted by the host (signal)");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_runtime/driver/sides.hpp"
#include "korvex_runtime/error.hpp"
#include "korvex_runtime/hooks/runtime_hooks.hpp"
#include "korvex_runtime/report.hpp"
#include "korvex_runtime/session_spec.hpp"

namespace korvex_runtime {

namespace driver {
struct DriverFields;
}

class RuntimeDriver {
 public:
  template <RuntimeEnv E, RuntimeModel M>
  RuntimeDriver(RuntimeSessionSpec spec, E env, std::optional<M> model, hooks::SharedHooks hooks)
      : RuntimeDriver(std::move(spec), std::make_shared<driver::EnvSideOf<E>>(std::move(env)),
                      model ? std::make_shared<driver::ModelSideOf<M>>(std::move(*model)) : nullptr,
                      std::move(hooks)) {}

  // A route without a model: it resets its environment and then stalls.
  template <RuntimeEnv E>
  RuntimeDriver(RuntimeSessionSpec spec, E env, std::nullopt_t, hooks::SharedHooks hooks)
      : RuntimeDriver(std::move(spec), std::make_shared<driver::EnvSideOf<E>>(std::move(env)), nullptr,
                      std::move(hooks)) {}

  RuntimeDriver(RuntimeSessionSpec spec, std::shared_ptr<driver::EnvSide> env, std::shared_ptr<driver::ModelSide> model,
                hooks::SharedHooks hooks);
  RuntimeDriver(RuntimeDriver&&) noexcept;
  RuntimeDriver& operator=(RuntimeDriver&&) noexcept;
  ~RuntimeDriver();

  // Runs the route to its end and consumes the driver. Must be awaited from a
  // coroutine of an asio executor; the route runs on a strand of it and its
  // environment operations on other strands. A cancelled token ends the
  // route with RouteCancelled carrying `reason`.
  asio::awaitable<tl::expected<RuntimeReport, RuntimeError>> run_with_cancellation_reason(
      korvex_base::async::CancellationToken cancel, std::string reason) &&;

 private:
  std::unique_ptr<driver::DriverFields> fields_;
};

}  // namespace korvex_runtime
