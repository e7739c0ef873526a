// Serving on a socket the owner bound itself: the servers accept each
// connection on their own runtime and hand it to gRPC, so binding (and its
// errors, the chosen port, a Unix socket file) stays with the owner.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace grpc {
class Server;
}

namespace korvex_grpc::server {

void set_nonblocking(int fd);

// True for a TCP (IPv4 or IPv6) socket.
bool is_inet(int fd);

// Accepts connections (TCP ones with Nagle off) and hands each to `server`,
// until the listener is closed. A failure other than a transient one pauses
// the loop for 100 ms with a warning under `log_target`.
asio::awaitable<void> accept_loop(std::shared_ptr<asio::posix::stream_descriptor> listener, grpc::Server* server,
                                  bool tcp, std::string_view log_target);

}  // namespace korvex_grpc::server
