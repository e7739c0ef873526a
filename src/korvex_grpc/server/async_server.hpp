// Starting and stopping a server on gRPC's asynchronous API, the steps every
// service's server takes alike: build it with its completion queue and
// poller thread, serve it on the owner's listening socket, and shut it down
// within a drain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <grpcpp/grpcpp.h>
#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"
#include "korvex_grpc/listening_socket.hpp"
#include "korvex_grpc/server/accept_loop.hpp"
#include "korvex_grpc/server/completion_queue.hpp"

namespace korvex_grpc::server {

struct AsyncServerSettings {
  // The poller thread's name, and how a failure to start it names it.
  std::string poller_name;
  std::string_view poller_text;
  // Pings on a connection without data (and without calls) are tolerated
  // down to this interval.
  int min_ping_interval_ms = 0;
};

// Builds and starts the server whose services are registered on `builder`,
// with `poller`'s completion queue and thread. Fails with
// Transport(BindFailed) when the server or the thread cannot be started;
// nothing is left running then.
tl::expected<std::unique_ptr<grpc::Server>, error::Error> start_async_server(grpc::ServerBuilder& builder,
                                                                           CompletionPoller& poller,
                                                                           const AsyncServerSettings& settings);

// Serves `server` on `listener` from `executor`: the accept loop (its
// warnings under `log_target`) and the task `stop_task` makes of the
// listener, both counted as `owner`'s accept tasks.
template <typename Executor, typename Owner>
void serve_listener(const Executor& executor, ListeningSocket listener, grpc::Server* server,
                    std::string_view log_target, std::shared_ptr<Owner> owner,
                    const std::function<asio::awaitable<void>(std::shared_ptr<asio::posix::stream_descriptor>)>& stop_task) {
  const bool tcp = is_inet(listener.fd());
  set_nonblocking(listener.fd());
  auto strand = asio::make_strand(executor);
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(strand, listener.release());
  spawn_accept_task(strand, accept_loop(descriptor, server, tcp, log_target), owner);
  spawn_accept_task(strand, stop_task(descriptor), owner);
}

// Blocks until `owner` has stopped accepting (its `stopping`, under its `mu`,
// notified on `changed`) and neither accept task runs any more.
template <typename Owner>
void wait_accepting_stopped(Owner& owner) {
  std::unique_lock lock(owner.mu);
  owner.changed.wait(lock, [&] { return owner.stopping && owner.accept_tasks == 0; });
}

// Refuses new calls and cancels the open ones at `until` (none: waits for them).
void shut_down_until(grpc::Server& server, std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace korvex_grpc::server
