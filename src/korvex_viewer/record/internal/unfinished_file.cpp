// The unfinished recordings' names, their creation and the taking away of
// those a process left when it ended without completing them.
//
// Whether a file is abandoned is told by its lock alone. The process id in
// its name cannot tell: a later run may have the same id (a container's
// main process is process 1 in every run), and a process in another PID
// namespace sharing the folder sees another process under that id. The lock
// is the kernel's: it goes when the last descriptor of the writer's open file
// description is closed, however the process ended. A file system without
// locks refuses the clean-up's lock as it refused the writer's, so there the
// file is kept.
#include "korvex_viewer/record/internal/unfinished_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/per_process.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_viewer/record/mp4_boxes.hpp"

namespace korvex_viewer::record {

namespace {

constexpr std::string_view kMarker = ".korvex-recording-";
constexpr std::string_view kSuffix = ".tmp";
// The longest name most Linux file systems take.
constexpr std::size_t kMaxName = 255;
// Attempts at a name of its own before the creation gives up.
constexpr int kMaxAttempts = 1000;

std::atomic<std::uint64_t> g_recordings{0};

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class Lock { Taken, HeldByAnother, Unavailable };

Lock take_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  int rc = 0;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Lock::Taken;
  return errno == EAGAIN || errno == EACCES ? Lock::HeldByAnother : Lock::Unavailable;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir_fd` still names the file open as `fd`.
bool names_file(int dir_fd, const char* name, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         same_file(named, opened);
}

// Opens `name` for reading only when it is a regular file, never through a
// link: a FIFO opened even without waiting would release a process blocked
// opening it for writing, and a device may act on being opened. The file is
// pinned first (a path descriptor opens nothing) and looked at; the pinned
// file itself is then opened through /proc, so that nothing put at the name
// meanwhile is. Without /proc, the name is opened again and must still name
// the file looked at.
int open_regular(int dir_fd, const char* name) {
  const int pin = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pin < 0) return -1;
  struct stat pinned {};
  if (::fstat(pin, &pinned) != 0 || !S_ISREG(pinned.st_mode)) {
    ::close(pin);
    return -1;
  }
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  do {
    fd = ::open(fmt::format("/proc/self/fd/{}", pin).c_str(), kRead);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) {
    do {
      fd = ::openat(dir_fd, name, kRead | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
  }
  ::close(pin);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(opened, pinned)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_if_abandoned(int dir_fd, const char* name) {
  if (!unfinished_owner(name)) return;
  const int fd = open_regular(dir_fd, name);
  if (fd < 0) return;
  // Held, the lock keeps a writer from taking the file on meanwhile; the
  // name must still name it as it is unlinked.
  if (take_lock(fd, F_RDLCK) == Lock::Taken && !holds_complete_recording(fd) && names_file(dir_fd, name, fd))
    (void)::unlinkat(dir_fd, name, 0);
  ::close(fd);  // the lock goes with it
}

// Looks at up to `limit` more entries of `dir` (0: all); false when entries
// remain.
bool sweep(DIR* dir, std::size_t limit) {
  const int dir_fd = ::dirfd(dir);
  for (std::size_t seen = 0; limit == 0 || seen < limit; ++seen) {
    const dirent* entry = ::readdir(dir);
    if (!entry) return true;  // the end, or an error: the next writer looks again
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    remove_if_abandoned(dir_fd, entry->d_name);
  }
  return false;
}

// The folders swept on threads of their own, by device and inode, and
// whether a writer asked for another sweep while one ran.
class Sweeps {
 public:
  static Sweeps& process() {
    return korvex_base::PerProcess<Sweeps>::get([] { return new Sweeps(); });
  }

  // Sweeps the rest of `dir` on a thread, unless one sweeps that folder
  // already: that one then sweeps it once more from the start.
  void go_on(DIR* dir, dev_t dev, ino_t ino) {
    const Folder folder{dev, ino};
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = running_.try_emplace(folder, false);
      if (!fresh) {
        it->second = true;
        ::closedir(dir);
        return;
      }
    }
    try {
      (void)korvex_base::ProcessThreads::start("korvex-rec-scan", [this, dir, folder] { run(dir, folder); });
    } catch (const std::system_error&) {
      run(dir, folder);  // no thread to be had: here, then
    }
  }

  bool wait(int timeout_ms) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return running_.empty(); });
  }

 private:
  using Folder = std::pair<dev_t, ino_t>;

  void run(DIR* dir, const Folder& folder) {
    for (;;) {
      sweep(dir, 0);
      std::unique_lock lock(mu_);
      auto it = running_.find(folder);
      if (!it->second) {
        running_.erase(it);
        lock.unlock();
        ::closedir(dir);
        idle_.notify_all();
        return;
      }
      it->second = false;
      lock.unlock();
      ::rewinddir(dir);
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<Folder, bool> running_;  // true: sweep once more
};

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

tl::expected<NewUnfinished, int> create_unfinished(int dir_fd, std::string_view name, mode_t mode) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string unfinished = unfinished_name(name, ::getpid(), g_recordings.fetch_add(1));
    int fd = -1;
    do {
      fd = ::openat(dir_fd, unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    // One another process of the same id made (in another PID namespace, or
    // an earlier run's): another name.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return tl::unexpected(errno);
    // Until it is locked, the new file looks abandoned: a clean-up that took
    // its lock first may be taking it away, and one that took and let go of
    // it may have done so. Either way, another name.
    if (take_lock(fd, F_WRLCK) == Lock::HeldByAnother) {
      if (names_file(dir_fd, unfinished.c_str(), fd)) (void)::unlinkat(dir_fd, unfinished.c_str(), 0);
      ::close(fd);
      continue;
    }
    if (!names_file(dir_fd, unfinished.c_str(), fd)) {
      ::close(fd);
      continue;
    }
    return NewUnfinished{fd, std::move(unfinished)};
  }
  return tl::unexpected(EEXIST);
}

bool holds_complete_recording(int fd) {
  static_assert(kMdatSizeOffset >= 8);
  std::array<char, kMdatSizeOffset + 8> head{};
  ssize_t n = 0;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(head.size())) return false;
  if (std::memcmp(head.data() + 4, "ftyp", 4) != 0 || std::memcmp(head.data() + kMdatSizeOffset - 4, "mdat", 4) != 0)
    return false;
  for (std::size_t i = kMdatSizeOffset; i < head.size(); ++i) {
    if (head[i] != 0) return true;
  }
  return false;
}

void remove_abandoned_unfinished(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return;
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  if (sweep(dir, kSweepHere)) {
    ::closedir(dir);
    return;
  }
  Sweeps::process().go_on(dir, st.st_dev, st.st_ino);
}

bool wait_for_sweeps(int timeout_ms) { return Sweeps::process().wait(timeout_ms); }

}  // namespace korvex_viewer::record
