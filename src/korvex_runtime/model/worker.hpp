// The model worker: puts one model handler to work, either serving it (the
// model service and the health service on a TCP or Unix socket until the
// shutdown trigger fires, then drain, socket removal and the handler's close
// under the close timeout) or running it locally against an environment
// endpoint. Every operation consumes the worker; nothing is logged here and
// every failure is returned.
//
//   ModelWorker worker(handler, runtime);
//   auto served = std::move(worker).serve(ServeModelOptions(address).serve_options(options));
//
// The serving calls block their thread, which must be none of the runtime's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvex/address.hpp"
#include "korvex/bound.hpp"
#include "korvex/error.hpp"
#include "korvex/serve_options.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/lifecycle/idle_shutdown.hpp"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"
#include "korvex_grpc/model/server.hpp"
#include "korvex_runtime/model/model_handler.hpp"
#include "korvex_runtime/model/model_service.hpp"
#include "korvex_runtime/report.hpp"

namespace korvex_runtime::model {

class ServeModelOptions {
 public:
  // Serve options at their defaults and no token.
  explicit ServeModelOptions(korvex::address::BindAddress address) : address(std::move(address)) {}

  // Replaces the whole serve options (their token is not read on this path).
  ServeModelOptions& serve_options(korvex::serve_options::ServeOptions options) {
    serve_options_ = std::move(options);
    return *this;
  }
  const korvex::serve_options::ServeOptions& serve_options() const { return serve_options_; }

  // Empty: every caller is accepted.
  std::string token;
  korvex::address::BindAddress address;

 private:
  korvex::serve_options::ServeOptions serve_options_;
};

// The limits of a local run's route: an environment reset, a predict and an
// environment step each end the run when unanswered after theirs; the close
// timeout bounds the route's shutdown, and how long a cancelled run waits for
// a predict still in flight.
struct RunLocalTimeouts {
  korvex_base::Duration reset = korvex_base::Duration::from_secs(300);
  korvex_base::Duration predict = korvex_base::Duration::from_secs(300);
  korvex_base::Duration step = korvex_base::Duration::from_secs(300);
  korvex_base::Duration close = korvex_base::Duration::from_secs(5);
};

class RunLocalOptions {
 public:
  explicit RunLocalOptions(korvex::address::ConnectAddress env_address) : env_address(std::move(env_address)) {}

  // Replaces the list.
  RunLocalOptions& episode_seeds(std::vector<std::int64_t> seeds) {
    episode_seeds_ = std::move(seeds);
    return *this;
  }
  const std::vector<std::int64_t>& episode_seeds() const { return episode_seeds_; }
  // 0 is stored as 1.
  RunLocalOptions& execution_horizon(std::uint32_t n) {
    execution_horizon_ = n == 0 ? 1 : n;
    return *this;
  }
  std::uint32_t execution_horizon() const { return execution_horizon_; }

  korvex::address::ConnectAddress env_address;
  std::optional<std::uint64_t> max_episodes;  // none: until interrupted
  std::optional<std::uint64_t> trial_index_base;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  bool close_env = false;
  RunLocalTimeouts timeouts;

 private:
  std::vector<std::int64_t> episode_seeds_;
  std::uint32_t execution_horizon_ = 1;
};

// A model endpoint bound but not yet serving.
class BoundModelServer {
 public:
  BoundModelServer(BoundModelServer&&) noexcept;
  BoundModelServer& operator=(BoundModelServer&&) noexcept;
  ~BoundModelServer();

  // Serves until the trigger fires, drains, removes a Unix socket file and
  // closes the handler under the close timeout, whatever happened before.
  // Both failing: Internal "model server failed: {serve}; close hook failed: {close}".
  Result<void> serve() &&;

  // For TCP the port actually bound.
  const korvex::address::BindAddress& local_addr() const;
  // Firing it stops the server (an allowed remote Shutdown and the idle
  // watchdog fire it too).
  const korvex_grpc::lifecycle::ShutdownTrigger& trigger() const;
  // Cut, serve() no longer waits for its clients to leave: the calls still
  // open are cancelled (with the trigger fired, serve() then returns). It
  // may be cut from any thread while serve() runs.
  const korvex_grpc::model::DrainCut& drain_cut() const;
  // The listening descriptor, until serving takes it over.
  int listener_fd() const;

  struct Fields;
  explicit BoundModelServer(std::unique_ptr<Fields> fields);

 private:
  std::unique_ptr<Fields> fields_;
};

class ModelWorker {
 public:
  // `runtime` runs the service's tasks and the handler's close; the handler's
  // own blocking pool is its own business.
  ModelWorker(std::shared_ptr<ModelHandler> handler, std::shared_ptr<korvex_base::async::Runtime> runtime);

  // Binds (a stale Unix socket removed first, a live one refused) and builds
  // the services. On failure nothing is served and the handler is dropped
  // without its close.
  Result<BoundModelServer> bind(ServeModelOptions options) &&;
  // bind() followed by serve().
  Result<void> serve(ServeModelOptions options) &&;

  // The local run, then the handler's close whatever the run gave; both
  // failing: Internal "local model run failed: {run}; close hook failed: {close}".
  // A model call the route abandoned (a predict past its deadline, or still
  // running when the run was cancelled) keeps the handler until it returns:
  // the close then follows it on the runtime, and the run returns without
  // waiting for either. A cancelled run waits for the close at most the
  // close timeout (a late close goes on alone and is reported as a Timeout),
  // so that a cancellation always ends the run. Runs on the runtime.
  asio::awaitable<Result<RuntimeReport>> run_local_cancellable_async(
      RunLocalOptions options, korvex_base::async::CancellationToken cancel) &&;
  // The same, blocking this thread (none of the runtime's).
  Result<RuntimeReport> run_local_cancellable(RunLocalOptions options,
                                                            korvex_base::async::CancellationToken cancel) &&;

 private:
  std::shared_ptr<ModelHandler> handler_;
  std::shared_ptr<korvex_base::async::Runtime> runtime_;
};

// Awaits the handler lock and then its close, blocking this thread at most
// `timeout` (none: no limit); late, it is Timeout carrying `timeout` and the
// close goes on alone on the runtime.
Result<void> close_model(korvex_base::async::Runtime& runtime, SharedHandler handler,
                                        std::optional<korvex_base::Duration> timeout);

}  // namespace korvex_runtime::model
