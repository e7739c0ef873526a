// POSIX file writes with retries on EINTR and short writes, and the
// taking away of an empty recording in a way that cannot take another file.
#include "korvex_viewer/record/internal/buffered_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/log.hpp"

namespace korvex_viewer::record {

namespace {

constexpr std::string_view kLogTarget = "korvex_viewer::record";
// The kernel's own limit on symbolic links followed in one path.
constexpr int kMaxHops = 40;

int open_retrying(const std::filesystem::path& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Where a symbolic link points, a relative target read from the link's own
// folder; none when `path` is no link (any more).
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  const std::filesystem::path to(target);
  return to.is_absolute() ? to : path.parent_path() / to;
}

// Renames without ever replacing what stands at `to`.
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a second name, which link() never puts
  // over another file, then the first name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  (void)::unlink(from.c_str());
  return true;
}

// A check on a path and an unlink of it are two steps, between which the
// program can put its own file there. So the file is first moved aside to a
// name of this process's own, atomically, and checked there: it is removed
// only when it is the writers' file (by device and inode), still empty and
// not modified since a writer last opened it; anything else goes back.
bool remove_if_left_empty(const std::filesystem::path& path, FileId id, timespec modified) {
  static std::atomic<std::uint64_t> next{0};
  const std::filesystem::path aside =
      path.parent_path() / fmt::format(".korvex-recording-{}-{}.removing", ::getpid(), next.fetch_add(1));
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;  // gone, or not the writer's to move
    // No such flag here; the name is this process's own, so nothing stands there.
    if (::rename(path.c_str(), aside.c_str()) != 0) return false;
  }
  struct stat st {};
  const bool unchanged = ::lstat(aside.c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} == id &&
                         S_ISREG(st.st_mode) && st.st_size == 0 && st.st_mtim.tv_sec == modified.tv_sec &&
                         st.st_mtim.tv_nsec == modified.tv_nsec;
  if (unchanged && ::unlink(aside.c_str()) == 0) return true;
  if (!rename_noreplace(aside, path)) {
    KVX_WARN(kLogTarget, "a file put at {} while an empty recording there was taken away is left at {}",
             path.string(), aside.string());
  }
  return false;
}

tl::expected<void, Error> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::io(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, Error> pwrite_all(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::io(errno));
    }
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

tl::expected<BufferedFile, Error> BufferedFile::create(const std::filesystem::path& path) {
  // open() would stop at the NUL and write to another file than the one named.
  if (path.native().find('\0') != std::string::npos) return tl::unexpected(Error::cannot_create(path, EINVAL));
  FileHolds& holds = FileHolds::process();
  // Held until this writer is in the record, so that a removal by another
  // writer never falls between the opening and the record.
  auto lock = holds.lock();
  std::filesystem::path at = path;
  for (int hops = 0;; ++hops) {
    // Each round follows one dangling link or meets a file that vanished
    // between two steps; past the kernel's own limit on links, it stops.
    if (hops > kMaxHops) return tl::unexpected(Error::cannot_create(path, ELOOP));
    // Exclusive first, so that the writer knows whether the file is its own.
    int fd = open_retrying(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      struct stat st {};
      // Without its identity it is never removed.
      if (::fstat(fd, &st) != 0) return BufferedFile(fd, false, FileId{});
      const FileId id{st.st_dev, st.st_ino};
      holds.add_created(id, FileHolds::Created{at, st.st_mtim});
      return BufferedFile(fd, true, id);
    }
    if (errno != EEXIST) return tl::unexpected(Error::cannot_create(path, errno));
    // Something stands at the path. Looked at before it is opened: opening a
    // FIFO waits for a reader, and opening a device can act on it.
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return tl::unexpected(Error::cannot_create(path, errno));
      // A dangling symlink: the file is made where it points, as the
      // writer's own (or the file went away meanwhile: tried again).
      if (auto target = link_target(at)) at = *target;
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return tl::unexpected(Error::not_regular_file(path));
    // Non-blocking, should a FIFO have been put there since the look.
    fd = open_retrying(at, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0 && errno == ENXIO) return tl::unexpected(Error::not_regular_file(path));  // a FIFO with no reader
    if (fd < 0) return tl::unexpected(Error::cannot_create(path, errno));
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(Error::cannot_create(path, err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return tl::unexpected(Error::not_regular_file(path));
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const FileId id{st.st_dev, st.st_ino};
    return BufferedFile(fd, holds.share(id, st.st_mtim), id);
  }
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      holds_(std::exchange(other.holds_, false)),
      id_(other.id_),
      buffer_(std::move(other.buffer_)) {}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) (void)close();
}

tl::expected<void, Error> BufferedFile::write(korvex_spaces::ByteSpan bytes) {
  if (buffer_.size() + bytes.size() <= kBufferBytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kBufferBytes) return write_all(fd_, bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

tl::expected<void, Error> BufferedFile::flush() {
  if (buffer_.empty()) return {};
  auto written = write_all(fd_, buffer_.data(), buffer_.size());
  // Dropped either way: a failed flush must not be retried with the same
  // bytes after later ones.
  buffer_.clear();
  return written;
}

tl::expected<void, Error> BufferedFile::write_at(std::uint64_t offset, korvex_spaces::ByteSpan bytes) {
  if (auto flushed = flush(); !flushed) return flushed;
  return pwrite_all(fd_, offset, bytes.data(), bytes.size());
}

tl::expected<void, Error> BufferedFile::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so no retry.
  const bool closed = ::close(fd) == 0;
  const int err = errno;
  (void)release();
  if (!closed && flushed) return tl::unexpected(Error::io(err));
  return flushed;
}

std::optional<FileHolds::Created> BufferedFile::release() {
  if (!std::exchange(holds_, false)) return std::nullopt;
  FileHolds& holds = FileHolds::process();
  auto lock = holds.lock();
  return holds.release(id_);
}

bool BufferedFile::close_and_remove_created() {
  buffer_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!std::exchange(holds_, false)) return false;
  FileHolds& holds = FileHolds::process();
  // Held through the removal: a writer of this process opening the path
  // meanwhile would otherwise open a file about to go.
  auto lock = holds.lock();
  std::optional<FileHolds::Created> created = holds.release(id_);
  if (!created) return false;
  return remove_if_left_empty(created->path, id_, created->modified);
}

}  // namespace korvex_viewer::record
