// Serving an environment from start to close.
#include "korvex/serve/server_run.hpp"

#include <chrono>
#include <future>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "korvex/serve/internal/foreground_signals.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/helpers/address.hpp"
#include "korvex_grpc/listening_socket.hpp"

namespace korvex::serve {

using korvex_base::Duration;

namespace {

constexpr Duration kDefaultCloseTimeout = Duration::from_secs(5);
constexpr Duration kDefaultDrainTimeout = Duration::from_secs(5);

// Each hook owns what it closes: a late hook is abandoned, not stopped.
CloseHook close_served(std::shared_ptr<Environment> env) {
  return [env = std::move(env)]() -> asio::awaitable<CloseResult> {
    auto closed = co_await env->close();
    if (!closed) co_return tl::unexpected(korvex_grpc::error::to_string(closed.error()));
    co_return CloseResult{};
  };
}

// Ready once both are (a missing one counts as ready); waiting runs on the
// waiting thread, so nothing is spawned for it.
std::optional<std::shared_future<void>> both_ended(std::optional<std::shared_future<void>> a,
                                                   std::optional<std::shared_future<void>> b) {
  if (!a) return b;
  if (!b) return a;
  return std::async(std::launch::deferred, [a = std::move(*a), b = std::move(*b)] {
           a.wait();
           b.wait();
         }).share();
}

// Ctrl-C or SIGTERM, relayed by ForegroundSignals.
bool stopped_by_signal(const ShutdownTrigger& trigger) {
  const std::optional<std::string> reason = trigger.reason();
  return reason && (*reason == kSigintReason || *reason == kSigtermReason);
}

// How long after an operation failed with the environment's workers ended a
// stop by Ctrl-C or SIGTERM still counts as what ended them. The signal
// reaches this process and the workers at the same moment; the server sees
// it within microseconds (a write to a pipe and a thread that wakes), the
// failure only after each worker has raised, reported back through its pipe
// and the environment has raised in turn, so the stop nearly always comes
// first. The window covers a watcher thread the scheduler holds back on a
// loaded machine. A failure with no such stop is answered this much later.
constexpr std::chrono::milliseconds kSignalStopWindow{500};
constexpr std::chrono::milliseconds kSignalStopLook{5};

// True when the trigger has fired by Ctrl-C or SIGTERM, or does so within
// the window.
asio::awaitable<bool> signal_stop_within(ShutdownTrigger trigger) {
  const auto until = std::chrono::steady_clock::now() + kSignalStopWindow;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!trigger.is_fired() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kSignalStopLook);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return stopped_by_signal(trigger);
}

}  // namespace

Duration close_timeout_of(const serve_options::ServeOptions& options) {
  return options.close_timeout.value_or(kDefaultCloseTimeout);
}

RunOutcome run_server(ServerResources& resources, ServedEnvironment served_env, const std::string& address,
                      ShutdownTrigger trigger, bool handle_signals, const char* log_target,
                      const std::function<void()>& serving) {
  KVX_INFO(log_target, "EnvService serving on {}", korvex_grpc::helpers::address::shown_address(address));
  std::optional<ForegroundSignals> signals;
  if (handle_signals) signals.emplace(trigger);

  korvex_base::async::Runtime& runtime = *resources.runtime;
  const Duration close_timeout = close_timeout_of(resources.options);
  auto built = served_env.build(runtime);
  if (!built) {
    // What was opened for this server is closed and the socket file taken
    // away, as for a server that never served.
    resources.listener.remove_socket_file();
    HookOutcome closed = run_close_hook(runtime, close_timeout, served_env.close_unserved());
    RunOutcome out;
    out.error = closed.outcome ? built.error() : fmt::format("{}; close failed: {}", built.error(), closed.outcome.error());
    out.close_pending = std::move(closed.still_running);
    return out;
  }
  std::shared_ptr<Environment> served = std::move(*built);

  korvex_grpc::env::EnvServerConfig config;
  config.options = serve_options::to_transport(resources.options);
  if (!config.options.drain_timeout) config.options.drain_timeout = kDefaultDrainTimeout;
  config.trigger = trigger;
  config.runtime = resources.runtime;
  // Ctrl-C in a terminal (SIGTERM to the process group, likewise) reaches the
  // environment's worker processes too, and the operation under way fails
  // with them: that is the stop, as for the close below.
  if (signals && signals->active()) {
    config.stop_ended_workers = [trigger] { return signal_stop_within(trigger); };
  }
  std::optional<std::string> server_error;
  // A session the drain gave up on may still be inside the environment.
  std::optional<std::shared_future<void>> sessions_pending;
  {
    auto server = korvex_grpc::env::GrpcEnvServer::start(
        served, korvex_grpc::ListeningSocket(resources.listener.release_fd()), std::move(config));
    if (server) {
      if (serving) serving();
      (*server)->wait();
      sessions_pending = (*server)->sessions_pending();
    } else {
      server_error = korvex_grpc::error::to_string(server.error());
    }
  }
  resources.listener.remove_socket_file();

  // The hook alone owns the environment, as ever: it is let go where the
  // close ends.
  LateCloseText late = [weak = std::weak_ptr<Environment>(served)](std::string text) {
    const std::shared_ptr<Environment> env = weak.lock();
    return env ? env->late_close_text(std::move(text)) : text;
  };
  HookOutcome closed = run_close_hook(runtime, close_timeout, close_served(std::move(served)), std::move(late));
  if (!closed.outcome && stopped_by_signal(trigger) && served_env.close_met_ended_workers &&
      served_env.close_met_ended_workers()) {
    KVX_WARN(log_target,
             "environment close failed: the signal that stopped the server had already ended the environment's "
             "worker processes",
             korvex_base::log::field("error", closed.outcome.error()));
    closed.outcome = CloseResult{};
  }
  RunOutcome out;
  out.close_pending = both_ended(std::move(closed.still_running), std::move(sessions_pending));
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

std::optional<std::string> cleanup_unserved(ServerResources resources, CloseHook close, LateCloseText late) {
  std::shared_ptr<korvex_base::async::Runtime> runtime = std::move(resources.runtime);
  {
    bound::BoundListener listener = std::move(resources.listener);
    listener.remove_socket_file();
  }
  HookOutcome closed =
      run_close_hook(*runtime, close_timeout_of(resources.options), std::move(close), std::move(late));
  release_runtime(std::move(runtime), std::move(closed.still_running));
  if (!closed.outcome) return closed.outcome.error();
  return std::nullopt;
}

}  // namespace korvex::serve
