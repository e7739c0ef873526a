/*
 * Brings a gRPC server up in a fixed order and shuts it down within a deadline. The completion
 * queue joins the builder before the build, and the poller starts only once the server exists. If
 * either step fails, the poller is discarded and the caller gets a bind error.
 */
#include "korvex_grpc/server/async_server.hpp"

#include <system_error>

#include <fmt/format.h>

#include "korvex_grpc/lock_checks.hpp"
#include "korvex_proto/service_limits.hpp"

namespace korvex_grpc::server {

tl::expected<std::unique_ptr<grpc::Server>, error::Error> start_async_server(grpc::ServerBuilder& builder,
                                                                           CompletionPoller& poller,
                                                                           const AsyncServerSettings& settings) {
  turn_off_lock_order_checks();
  poller.cq = builder.AddCompletionQueue();
  korvex_proto::apply_message_limits(builder);
  // Clients ping idle connections, also between calls; gRPC's default policy
  // would count those pings as strikes and drop the connection.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, settings.min_ping_interval_ms);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    poller.discard();
    return tl::unexpected(error::Error(error::TransportError::bind_failed("the gRPC server could not be started")));
  }
  try {
    poller.start(settings.poller_name);
  } catch (const std::system_error& e) {
    // The server already runs here, and gRPC wants it shut down before its completion queue.
    server->Shutdown();
    poller.discard();
    return tl::unexpected(error::Error(error::TransportError::bind_failed(
        fmt::format("{} could not be started: {}", settings.poller_text, e.what()))));
  }
  return server;
}

void shut_down_until(grpc::Server& server, std::optional<std::chrono::steady_clock::time_point> until) {
  if (until) {
    // gRPC gets a system-clock deadline, so the time left is carried over: 5 s left becomes now
    // plus 5 s, and a passed deadline cancels open calls at once.
    const auto left = *until - std::chrono::steady_clock::now();
    server.Shutdown(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  } else {
    server.Shutdown();
  }
}

}  // namespace korvex_grpc::server
