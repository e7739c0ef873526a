// Handing wrapped Python environments to the core's serving run.
#include "korvex_py/env_server/env_server_run.hpp"

#include <atomic>
#include <utility>

#include "korvex/env/lanes/lane_env.hpp"
#include "korvex/env/wire/env_adapter.hpp"
#include "korvex/env/wire/lane_adapter.hpp"

namespace korvex_py {

using korvex_base::async::Runtime;
using korvex_spaces::EnvRuntimeError;
namespace serve = korvex::serve;

namespace {

// One-shot: the lane set-up that reads the flag also clears it with `exchange(false)`, so arming
// it once fails one set-up and the next goes ahead.
std::atomic<bool> g_fail_next_lane_setup{false};

// Closes the wrappers themselves, on the blocking pool so a hanging close
// cannot hold up the runtime's timer.
serve::CloseHook close_wrappers(std::shared_ptr<PyServerEnv> env, Runtime& runtime) {
  // Set before the hook is returned, so the close it later awaits already has its executor.
  env->run_calls_on(runtime.blocking_executor());
  return [env = std::move(env)]() -> asio::awaitable<serve::CloseResult> {
    auto closed = co_await close_server_env(*env);
    if (!closed) co_return tl::unexpected(korvex_spaces::to_string(closed.error()));
    co_return serve::CloseResult{};
  };
}

// The build hook shares `env` with the caller's close hook and takes the wrappers out of it as it
// succeeds: the vector is moved, the lanes are cleared.
serve::ServedEnvironment served_environment(std::shared_ptr<PyServerEnv> env) {
  serve::ServedEnvironment served;
  served.build = [env](Runtime& runtime) -> tl::expected<std::shared_ptr<serve::Environment>, std::string> {
    if (env->vector) {
      env->run_calls_on(runtime.blocking_executor());
      return std::make_shared<korvex::env::wire::WireEnvAdapter<std::unique_ptr<PyVectorEnv>>>(std::move(env->vector));
    }
    // Reached for lanes alone, so a vector server's build leaves an armed test failure pending.
    tl::expected<korvex::env::lanes::LaneEnv, EnvRuntimeError> lanes =
        g_fail_next_lane_setup.exchange(false)
            ? tl::unexpected(EnvRuntimeError::runtime("spawn lane thread: injected failure"))
            : korvex::env::lanes::LaneEnv::create(env->lanes);
    if (!lanes) return tl::unexpected(korvex_spaces::to_string(lanes.error()));
    // Cleared after the error return above: when set-up fails, this list is not emptied here and
    // the close hook still has it to work on.
    env->lanes.clear();
    return std::make_shared<korvex::env::wire::WireLaneAdapter>(std::move(*lanes));
  };
  return served;
}

}  // namespace

void fail_next_lane_setup_for_testing() { g_fail_next_lane_setup.store(true); }

RunOutcome run_server(ServerResources resources, const std::string& address, serve::ShutdownTrigger trigger,
                      bool handle_signals) {
  auto env = std::make_shared<PyServerEnv>(std::move(resources.env));
  serve::ServerResources core{resources.runtime, resources.options, std::move(resources.listener)};
  serve::ServedEnvironment served = served_environment(env);
  Runtime& runtime = *core.runtime;
  // `runtime` refers to the object that `core` co-owns until this function returns, so the
  // reference holds for the whole run.
  served.close_unserved = [env, &runtime] { return close_wrappers(env, runtime); };
  return serve::run_server(core, std::move(served), address, std::move(trigger), handle_signals, kEnvServerTarget);
}

std::optional<std::string> cleanup_ready_resources(ServerResources resources) {
  auto env = std::make_shared<PyServerEnv>(std::move(resources.env));
  // Refers to the runtime itself, not to the pointer, so moving `resources.runtime` below leaves
  // it valid.
  Runtime& runtime = *resources.runtime;
  serve::CloseHook close = close_wrappers(std::move(env), runtime);
  return serve::cleanup_unserved(
      serve::ServerResources{std::move(resources.runtime), resources.options, std::move(resources.listener)},
      std::move(close));
}

}  // namespace korvex_py
