/*
 * Reads a file to its end in chunks of up to 16384 bytes, retrying interrupted reads and closing
 * the descriptor on every return after a successful open.
 */
#include "korvex_cli/config/internal/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvex_cli::config::internal {

tl::expected<std::optional<std::string>, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno.
      int err = errno;
      ::close(fd);
      return tl::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace korvex_cli::config::internal
