// The environment server: serves one Environment as the gRPC service
// korvex.env.v1.EnvService (Handshake, Join, Shutdown) on a socket that its
// owner has already bound, on an async runtime of its own, until its shutdown
// trigger fires. One Join session at a time; the episode tracker lives as
// long as the server.
//
//   auto server = GrpcEnvServer::start(env, std::move(listening_socket), {.options = options});
//   if (!server) ...;                 // server.error() is a transport error
//   (*server)->wait();                // returns once the trigger fired and the server drained
//   ... remove a Unix socket file, then co_await env->close() under the close timeout
//
// Firing the trigger (remote Shutdown, the idle watchdog, a signal, shutdown())
// stops accepting connections and ends every open Join session after its
// current request, with status Unavailable; wait() then gives the calls still
// in flight up to the drain timeout before it cancels them.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/env/dispatch.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_grpc/lifecycle/serve_options.hpp"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"
#include "korvex_grpc/listening_socket.hpp"

namespace korvex_grpc::env {

inline constexpr const char* kSubsetStepCapability = "subset_step";

// How many Join calls may wait at once for the session holding the Join slot
// to end; one arriving beyond them is refused at once, as one whose wait ran
// out is. A waiting call costs nothing while it waits, but holds its call
// open: the calls that really wait are a client run again (or a few started
// together) while the session of the run before is ending, and only one of
// them gets the slot each time it comes free, so a long queue would only
// delay refusals.
inline constexpr std::size_t kMaxWaitingJoins = 16;

struct EnvServerConfig {
  // The token, idle timeout, drain timeout and remote-shutdown permission are
  // read; KORVEX_ALLOW_REMOTE_SHUTDOWN may grant the permission as well.
  lifecycle::ServeOptions options;
  // Shared with whoever else may stop the server (signal handling, the owner).
  lifecycle::ShutdownTrigger trigger;
  // The runtime the server's tasks run on; none: the server builds and owns
  // one ("korvex-env" threads). A shared runtime must outlive the server.
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  // Clients ping idle connections every 30 s; the server tolerates pings on a
  // connection without data (and without calls) down to this interval.
  korvex_base::Duration min_client_ping_interval = korvex_base::Duration::from_secs(10);
  // Asked when an environment operation fails with the environment's own
  // worker processes ended (EnvError::workers_ended): true when that failure
  // is part of the server's stop (the signal that stopped the server reached
  // the workers too). The request is then not answered, and its Join call
  // ends as the stop ends it (Unavailable, "server shutting down"). None:
  // every such failure is answered as the environment's.
  StopEndedWorkers stop_ended_workers;
  // For tests: runs on the runtime as each Join session's end is told, its
  // call already over, before the server counts the session as ended. A test
  // holds a session there to stop the server while it is only ending.
  std::function<void()> on_session_end;
};

class GrpcEnvServer {
 public:
  // Starts serving at once. Fails only when the gRPC server cannot be built
  // (Transport(BindFailed)) or the socket is unusable (Transport(Io)).
  static tl::expected<std::unique_ptr<GrpcEnvServer>, error::Error> start(std::shared_ptr<Environment> env,
                                                                         ListeningSocket listener,
                                                                         EnvServerConfig config);

  // Stops with no drain time left if nothing stopped it before (the trigger
  // fires with "drop").
  ~GrpcEnvServer();
  GrpcEnvServer(const GrpcEnvServer&) = delete;
  GrpcEnvServer& operator=(const GrpcEnvServer&) = delete;

  // Blocks until the trigger has fired and the server has stopped: calls in
  // flight get the drain timeout (none: no limit) and are then cancelled, and
  // every Join session has ended, or the drain timeout has passed with one
  // inside an environment operation (which may not return: it is left to end
  // on its own; see sessions_pending()). A session past its last operation,
  // only ending, is waited for. Idempotent. Must not run on a thread of the
  // server's runtime or in a gRPC callback.
  void wait();

  // After wait(): set when a Join session outlived the drain; ready once it
  // has ended. A shared runtime must be kept running until then. A runtime
  // the server owns is kept until then on its own.
  std::optional<std::shared_future<void>> sessions_pending() const;

  // Fires the trigger with `reason` (a trigger that fired already keeps its
  // first reason) and waits as above.
  void shutdown(std::string reason);

  const lifecycle::ShutdownTrigger& trigger() const;
  // The options as served: the remote-shutdown opt-in applied.
  const lifecycle::ServeOptions& options() const;
  korvex_base::async::Runtime& runtime();

  struct Impl;

 private:
  explicit GrpcEnvServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex_grpc::env
