/*
 * Takes connections from a listening socket in a coroutine that waits for readability, then
 * accepts until the backlog is empty. Each accepted descriptor is handed to the gRPC server, which
 * owns it from then on. The listener must already be non-blocking, or the last accept would stall
 * the executor's thread.
 */
#include "korvex_grpc/server/accept_loop.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "korvex_base/log.hpp"
#include "korvex_base/os_error.hpp"

namespace korvex_grpc::server {

void set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_inet(int fd) {
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  // A failed lookup counts as not TCP.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::posix::stream_descriptor> listener, grpc::Server* server,
                                  bool tcp, std::string_view log_target) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    std::error_code ec;
    co_await listener->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Closing the listener ends the pending wait with an error, so this is also the ordinary way
    // out.
    if (ec || !listener->is_open()) co_return;
    for (;;) {
      int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (tcp) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        grpc::AddInsecureChannelFromFd(server, fd);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // These errors concern one interrupted call or one lost connection, so the next accept
      // follows at once.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: pause rather than spin on a listener
      // that stays readable.
      KVX_WARN(log_target, "failed to accept a connection: {}", korvex_base::os_error_text(err));
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Returns to the readiness wait, which notices a listener closed during the pause.
      break;
    }
  }
}

}  // namespace korvex_grpc::server
