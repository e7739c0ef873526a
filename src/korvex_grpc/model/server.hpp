// The model server: serves korvex.model.v1.ModelService (Handshake, Join,
// Shutdown) and the standard health service on a socket its owner has
// already bound, on the owner's async runtime, with gRPC's asynchronous API
// and a poller thread of its own. Each Join stream runs a reader task (one
// request queued at most, no reading past a close request or while 64
// replies wait), a dispatcher task (route gates, a permit pool) and one task
// per request; what a request does is the ModelRequestHandler's.
//
//   auto server = GrpcModelServer::start(handler, std::move(socket), config);
//   (*server)->wait(drain);   // returns once the trigger fired and the server stopped
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>
#include <tl/expected.hpp>

#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_grpc/lifecycle/idle_shutdown.hpp"
#include "korvex_grpc/lifecycle/serve_options.hpp"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"
#include "korvex_grpc/listening_socket.hpp"
#include "korvex_grpc/model/request_handler.hpp"

namespace korvex_grpc::model {

inline constexpr std::string_view kModelServerLogTarget = "korvex_grpc::model::server";
inline constexpr const char* kConcurrentPredictCapability = "korvex.model.concurrent_predict.v1";
inline constexpr const char* kObservationHistoryCapability = "korvex.model.observation_history.v1";

// Cuts a model server's drain short from any thread: the calls still open
// are cancelled at once instead of waited for, also when the server already
// waits for its clients to leave. For an owner that goes away (the process
// exiting), whose clients may never leave on their own. Copies share one
// state; a handle serves one server.
class DrainCut {
 public:
  DrainCut();
  void cut() const;

 private:
  friend class GrpcModelServer;
  struct State;
  // While `server` drains its calls: true (nothing noted) when the drain is
  // cut already.
  bool draining(grpc::Server* server) const;
  void drained() const;
  std::shared_ptr<State> state_;
};

struct ModelServerConfig {
  // Read: the per-stream request concurrency and the remote-shutdown
  // permission (no environment variable is consulted). The token here is not
  // read; `token` is.
  lifecycle::ServeOptions options;
  // Empty: every caller is accepted.
  std::string token;
  // Fired by an allowed remote Shutdown; the owner waits on it.
  lifecycle::ShutdownTrigger trigger;
  // The idle watchdog's channel, when one runs.
  std::optional<lifecycle::ActivitySender> activity;
  // Where the stream and request tasks run; must outlive the server and the
  // request tasks still running after it (it is held until they end).
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  // Ends the drain of wait() early when cut.
  DrainCut drain_cut;
};

// The display of a gRPC status in the server's log lines: "CODE: message",
// the message escaped.
std::string status_text(const grpc::Status& status);

// The per-stream permits: 32 when unset, at least 1.
std::size_t stream_permits(const lifecycle::ServeOptions& options);

class GrpcModelServer {
 public:
  // Starts serving at once. Fails only when the gRPC server cannot be built
  // or the socket is unusable.
  static tl::expected<std::unique_ptr<GrpcModelServer>, error::Error> start(std::shared_ptr<ModelRequestHandler> handler,
                                                                           ListeningSocket listener,
                                                                           ModelServerConfig config);

  // Stops with no drain time if nothing stopped it before (the trigger fires
  // with "drop").
  ~GrpcModelServer();
  GrpcModelServer(const GrpcModelServer&) = delete;
  GrpcModelServer& operator=(const GrpcModelServer&) = delete;

  // Blocks until the trigger has fired, then stops accepting and refuses new
  // calls; open calls get `drain` (none: as long as they take), or less once
  // the config's drain cut is cut, and are then cancelled. Idempotent. Not on
  // a runtime thread or in a gRPC callback.
  void wait(std::optional<korvex_base::Duration> drain);

  const lifecycle::ShutdownTrigger& trigger() const;

  struct Impl;

 private:
  explicit GrpcModelServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex_grpc::model
