// Serving on a socket the owner bound itself: the servers accept each
// connection on their own runtime and hand it to gRPC, so binding (and its
// errors, the chosen port, a Unix socket file) stays with the owner.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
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

// Runs one of a server's accept tasks (the accept loop, the trigger watch)
// on `strand`, counted in `owner->accept_tasks` (guarded by `owner->mu`,
// `owner->changed` notified at the end), so the server knows when none can
// touch the listener or the gRPC server any more.
template <typename Executor, typename Owner>
void spawn_accept_task(const Executor& strand, asio::awaitable<void> task, std::shared_ptr<Owner> owner) {
  {
    std::lock_guard lock(owner->mu);
    ++owner->accept_tasks;
  }
  asio::co_spawn(strand, std::move(task), [owner = std::move(owner)](std::exception_ptr) {
    std::lock_guard lock(owner->mu);
    --owner->accept_tasks;
    owner->changed.notify_all();
  });
}

}  // namespace korvex_grpc::server
