// Serving a wrapped Python environment from start to close.
#include "korvex_py/env_server_run.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "korvex/env/lanes/lane_env.hpp"
#include "korvex/env/wire/env_adapter.hpp"
#include "korvex/env/wire/lane_adapter.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/thread_name.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/lifecycle/close_timeout.hpp"
#include "korvex_grpc/listening_socket.hpp"
#include "korvex_py/block_on.hpp"
#include "korvex_py/foreground_signals.hpp"

namespace korvex_py {

using korvex_base::Duration;
using korvex_base::async::Runtime;
using korvex_spaces::EnvRuntimeError;

namespace {

constexpr Duration kDefaultCloseTimeout = Duration::from_secs(5);
constexpr Duration kDefaultDrainTimeout = Duration::from_secs(5);

std::atomic<bool> g_fail_next_lane_setup{false};

using CloseOutcome = tl::expected<void, std::string>;

// Fires once the close hook's coroutine is gone, whether it finished or was
// dropped. A hook that ran out of time is abandoned, not stopped: until then
// it may still be woken on the runtime, which must therefore outlive it.
class HookEnd {
 public:
  HookEnd() : done_(std::make_shared<std::promise<void>>()) {}
  HookEnd(HookEnd&& o) noexcept : done_(std::move(o.done_)) {}
  HookEnd& operator=(HookEnd&&) = delete;
  ~HookEnd() {
    if (done_) done_->set_value();
  }
  std::shared_future<void> future() const { return done_->get_future().share(); }

 private:
  std::shared_ptr<std::promise<void>> done_;
};

// Each hook owns what it closes, for the same reason.
asio::awaitable<CloseOutcome> close_served(std::shared_ptr<korvex_grpc::env::Environment> env, HookEnd end) {
  auto closed = co_await env->close();
  if (!closed) co_return tl::unexpected(korvex_grpc::error::to_string(closed.error()));
  co_return CloseOutcome{};
}

asio::awaitable<CloseOutcome> close_wrappers(std::shared_ptr<PyServerEnv> env, HookEnd end) {
  auto closed = co_await close_server_env(*env);
  if (!closed) co_return tl::unexpected(korvex_spaces::to_string(closed.error()));
  co_return CloseOutcome{};
}

struct HookOutcome {
  CloseOutcome outcome;
  // Set when the hook was abandoned at its time limit.
  std::optional<std::shared_future<void>> still_running;
};

// Runs a close hook under the time limit.
template <typename MakeHook>
HookOutcome run_close_hook(Runtime& runtime, Duration timeout, MakeHook make_hook) {
  HookEnd end;
  std::shared_future<void> ended = end.future();
  HookOutcome out;
  out.outcome = block_on(runtime, korvex_grpc::lifecycle::await_close_with_timeout(timeout, make_hook(std::move(end))));
  if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) out.still_running = std::move(ended);
  return out;
}

void remove_socket_file(const korvex::bound::BoundListener& listener) {
  if (listener.unix_path()) (void)::unlink(listener.unix_path()->c_str());
}

// Closes the wrappers themselves under the close timeout, on the blocking
// pool so a hanging close cannot hold up the runtime's timer.
HookOutcome close_directly(Runtime& runtime, PyServerEnv env, Duration timeout) {
  auto owned = std::make_shared<PyServerEnv>(std::move(env));
  owned->run_calls_on(runtime.blocking_executor());
  return run_close_hook(runtime, timeout, [&](HookEnd end) { return close_wrappers(std::move(owned), std::move(end)); });
}

}  // namespace

Duration close_timeout_of(const EndpointServeOptions& options) {
  return options.close_timeout.value_or(kDefaultCloseTimeout);
}

void fail_next_lane_setup_for_testing() { g_fail_next_lane_setup.store(true); }

void release_runtime(std::shared_ptr<Runtime> runtime, std::optional<std::shared_future<void>> close_pending) {
  if (!runtime) return;
  if (!close_pending) {
    runtime->stop();
    return;
  }
  try {
    std::thread([rt = std::move(runtime), pending = std::move(*close_pending)] {
      korvex_base::set_current_thread_name("korvex-env-reap");
      pending.wait();
      rt->stop();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: keep the runtime for the life of the process
    // rather than pull it from under the abandoned close.
    new std::shared_ptr<Runtime>(std::move(runtime));
  }
}

RunOutcome run_server(ServerResources resources, const std::string& address,
                      korvex_grpc::lifecycle::ShutdownTrigger trigger, bool handle_signals) {
  KVX_INFO(kEnvServerTarget, "EnvService serving on {}", address);
  std::optional<ForegroundSignals> signals;
  if (handle_signals) signals.emplace(trigger);

  Runtime& runtime = *resources.runtime;
  const Duration close_timeout = close_timeout_of(resources.options);
  std::shared_ptr<korvex_grpc::env::Environment> served;
  if (resources.env.vector) {
    resources.env.run_calls_on(runtime.blocking_executor());
    served = std::make_shared<korvex::env::wire::WireEnvAdapter<std::unique_ptr<PyVectorEnv>>>(
        std::move(resources.env.vector));
  } else {
    tl::expected<korvex::env::lanes::LaneEnv, EnvRuntimeError> lane_env =
        g_fail_next_lane_setup.exchange(false)
            ? tl::unexpected(EnvRuntimeError::runtime("spawn lane thread: injected failure"))
            : korvex::env::lanes::LaneEnv::create(resources.env.lanes);
    if (!lane_env) {
      // The lanes' Python environments were opened for this server: close
      // them and take the socket file away, as a server that never served.
      const std::string text = korvex_spaces::to_string(lane_env.error());
      remove_socket_file(resources.listener);
      HookOutcome closed = close_directly(runtime, std::move(resources.env), close_timeout);
      RunOutcome out;
      out.error = closed.outcome ? text : fmt::format("{}; close failed: {}", text, closed.outcome.error());
      out.close_pending = std::move(closed.still_running);
      return out;
    }
    served = std::make_shared<korvex::env::wire::WireLaneAdapter>(std::move(*lane_env));
  }
  resources.env.lanes.clear();

  korvex_grpc::env::EnvServerConfig config;
  config.options = korvex::serve_options::to_transport(resources.options);
  if (!config.options.drain_timeout) config.options.drain_timeout = kDefaultDrainTimeout;
  config.trigger = trigger;
  config.runtime = resources.runtime;
  std::optional<std::string> server_error;
  {
    auto server = korvex_grpc::env::GrpcEnvServer::start(
        served, korvex_grpc::ListeningSocket(resources.listener.release_fd()), std::move(config));
    if (server) {
      (*server)->wait();
    } else {
      server_error = korvex_grpc::error::to_string(server.error());
    }
  }
  remove_socket_file(resources.listener);

  HookOutcome closed =
      run_close_hook(runtime, close_timeout, [&](HookEnd end) { return close_served(served, std::move(end)); });
  served.reset();
  RunOutcome out;
  out.close_pending = std::move(closed.still_running);
  if (server_error && !closed.outcome) {
    out.error =
        fmt::format("environment server failed: {}; close hook failed: {}", *server_error, closed.outcome.error());
  } else if (server_error) {
    out.error = std::move(server_error);
  } else if (!closed.outcome) {
    out.error = closed.outcome.error();
  }
  return out;
}

std::optional<std::string> cleanup_ready_resources(ServerResources resources) {
  std::shared_ptr<Runtime> runtime = resources.runtime;
  {
    korvex::bound::BoundListener listener = std::move(resources.listener);
    remove_socket_file(listener);
  }
  HookOutcome closed = close_directly(*runtime, std::move(resources.env), close_timeout_of(resources.options));
  resources.runtime.reset();
  release_runtime(std::move(runtime), std::move(closed.still_running));
  if (!closed.outcome) return closed.outcome.error();
  return std::nullopt;
}

}  // namespace korvex_py
