// A bound, listening stream socket (TCP or Unix) handed to a server, which
// then accepts on it itself. Binding, the chosen port and any socket file stay
// with whoever created it; this only owns the descriptor.
#pragma once

#include <utility>

namespace korvex_grpc {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  // Takes ownership of a socket that is already listening.
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ListeningSocket(ListeningSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ListeningSocket& operator=(ListeningSocket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership; the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace korvex_grpc
