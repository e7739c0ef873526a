/*
 * Fills buffers with random bytes from getrandom, or from /dev/urandom where that call does not
 * exist; interrupted calls are retried and other errors abort the process.
 */
#include "korvex_base/os_random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace korvex_base {

namespace {

[[noreturn]] void random_source_failed(int err) {
  std::fprintf(stderr, "korvex: the operating system's random source failed (errno %d)\n", err);
  std::abort();
}

// Kernels without getrandom(2) still have the device.
void fill_from_urandom(unsigned char* p, std::size_t len) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) random_source_failed(errno);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // End of file returns 0 without setting errno, so EIO stands in for a stale value.
    if (n <= 0) random_source_failed(n < 0 ? errno : EIO);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void fill_os_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return fill_from_urandom(p, len);
      random_source_failed(errno);
    }
    // A call may return fewer bytes than asked: with len 300 and n 256, the next round asks for
    // 44.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::uint64_t os_random_u64() {
  std::uint64_t v;
  fill_os_random(&v, sizeof v);
  return v;
}

}  // namespace korvex_base
