// A loopback TCP port for the readiness tests: listening, it completes
// connections in the kernel but never answers; closed, it refuses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace korvex_sandbox::testkit {

class Loopback {
 public:
  explicit Loopback(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen)
      ::listen(fd_, 16);
    else
      close();
  }
  ~Loopback() { close(); }
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korvex_sandbox::testkit
