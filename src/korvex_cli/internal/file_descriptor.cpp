/*
 * Closes an owned descriptor at the end of its scope, and drains a descriptor into a string while
 * leaving the closing to its owner.
 */
#include "korvex_cli/internal/file_descriptor.hpp"

#include <unistd.h>

#include <cerrno>

#include "korvex_base/text.hpp"

namespace korvex_cli::internal {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::string, Error> read_utf8_to_end(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::os(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, as a character may be split between two reads.
  if (!korvex_base::is_utf8(text)) return tl::unexpected(Error("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace korvex_cli::internal
