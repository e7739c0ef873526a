/*
 * Gathers a route's inputs into one heap-held field set, then gives that set away to the coroutine
 * that runs the route. A driver therefore serves a single run.
 */
#include "korvex_runtime/runtime_driver.hpp"

#include <utility>

#include "korvex_runtime/driver/internal/run.hpp"

namespace korvex_runtime {

RuntimeDriver::RuntimeDriver(RuntimeSessionSpec spec, std::shared_ptr<driver::EnvSide> env,
                             std::shared_ptr<driver::ModelSide> model, hooks::SharedHooks hooks)
    : fields_(std::make_unique<driver::DriverFields>()) {
  fields_->spec = std::move(spec);
  fields_->env = std::move(env);
  fields_->model = std::move(model);
  // Null hooks become no-op ones, so the field is never left null.
  fields_->hooks = hooks ? std::move(hooks) : std::make_shared<hooks::NoopRuntimeHooks>();
  fields_->scheduler = std::make_unique<EagerScheduler>();
  fields_->action_space = std::make_shared<const korvex::spaces::v1::SpaceSpec>();
  fields_->observation_space = fields_->action_space;
}

// Defaulted here because the header only forward-declares DriverFields, and unique_ptr needs the
// complete type to delete it.
RuntimeDriver::RuntimeDriver(RuntimeDriver&&) noexcept = default;
RuntimeDriver& RuntimeDriver::operator=(RuntimeDriver&&) noexcept = default;
RuntimeDriver::~RuntimeDriver() = default;

asio::awaitable<tl::expected<RuntimeReport, RuntimeError>> RuntimeDriver::run_with_cancellation_reason(
    korvex_base::async::CancellationToken cancel, std::string reason) && {
  // This is a plain function, so the fields leave the driver at the call, before the result is
  // awaited.
  driver::DriverFields fields = std::move(*fields_);
  fields_.reset();
  return driver::run_route(std::move(fields), std::move(cancel), std::move(reason));
}

}  // namespace korvex_runtime
