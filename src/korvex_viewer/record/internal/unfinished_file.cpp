// The unfinished recordings' names and the taking away of those a killed
// process left. A process id alone does not tell that a file is abandoned
// (another process may have the id now, or one in another PID namespace may
// share the folder), nor does a lock alone (a file system without locks
// grants every lock): a file goes only when both say so.
#include "korvex_viewer/record/internal/unfinished_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace korvex_viewer::record {

namespace {

constexpr std::string_view kMarker = ".korvex-recording-";
constexpr std::string_view kSuffix = ".tmp";
// The longest name most Linux file systems take.
constexpr std::size_t kMaxName = 255;

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool process_gone(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return false;  // this process's own: its lock tells
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool locked_by_another(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // unknown: kept
  return lock.l_type != F_UNLCK;
}

}  // namespace

std::string unfinished_name(std::string_view name, pid_t pid, std::uint64_t count) {
  const std::string tail = fmt::format("{}{}-{}{}", kMarker, static_cast<long long>(pid), count, kSuffix);
  const std::size_t room = kMaxName - 1 - tail.size();
  return fmt::format(".{}{}", name.substr(0, room), tail);
}

std::optional<pid_t> unfinished_owner(std::string_view entry) {
  if (entry.size() < 1 + kMarker.size() + 3 + kSuffix.size() || entry.front() != '.' || !entry.ends_with(kSuffix))
    return std::nullopt;
  const std::size_t marker = entry.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view numbers =
      entry.substr(marker + kMarker.size(), entry.size() - kSuffix.size() - marker - kMarker.size());
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = numbers.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(numbers.substr(dash + 1))) return std::nullopt;
  long long pid = 0;
  if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc{}) return std::nullopt;
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool lock_unfinished(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc = 0;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void remove_abandoned_unfinished(int dir_fd) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto owner = unfinished_owner(name);
    if (!owner || !process_gone(*owner)) continue;
    // Never through a link, and never waiting on what is not a file.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // The name still names the file looked at, unlocked, as it is unlinked.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && !locked_by_another(fd) &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace korvex_viewer::record
