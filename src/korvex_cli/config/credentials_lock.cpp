/*
 * Takes an exclusive flock on a file in the configuration directory and keeps its descriptor for
 * the object's lifetime; any failure leaves fd_ at -1.
 */
#include "korvex_cli/config/credentials_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "korvex_cli/config/paths.hpp"

namespace korvex_cli::config {

CredentialsLock::CredentialsLock() {
  auto dir = config_dir();
  if (!dir) return;
  std::error_code ec;
  // The result in ec is not examined: without the directory, the open below fails.
  std::filesystem::create_directories(*dir, ec);
  fd_ = ::open((*dir / "credentials.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

CredentialsLock::~CredentialsLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace korvex_cli::config
