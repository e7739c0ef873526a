#include "korvex_grpc/listening_socket.hpp"

#include <unistd.h>

namespace korvex_grpc {

void ListeningSocket::reset() {
  // The field becomes -1 before the close, so repeated resets do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace korvex_grpc
