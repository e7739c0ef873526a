// POSIX file writes with retries on EINTR and short writes, and the
// unfinished file's way to the path. Every step after the creation works
// from the folder's descriptor, so a folder renamed or a working directory
// changed meanwhile changes nothing: the recording goes where the path led
// when the writer was created.
#include "korvex_viewer/record/internal/buffered_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/os_error.hpp"
#include "korvex_base/text.hpp"
#include "korvex_viewer/record/internal/unfinished_file.hpp"

namespace korvex_viewer::record {

namespace {

// The kernel's own limit on symbolic links followed in one path.
constexpr int kMaxHops = 40;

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

// The file `path` names, followed through symbolic links, made absolute;
// what stands there must be a regular file this process may write, or
// nothing.
tl::expected<std::filesystem::path, Error> recording_target(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(path, ec);
  if (ec) return tl::unexpected(Error::cannot_create(path, ec.value()));
  for (int hops = 0;; ++hops) {
    if (hops > kMaxHops) return tl::unexpected(Error::cannot_create(path, ELOOP));
    if (!at.has_filename()) return tl::unexpected(Error::cannot_create(path, EISDIR));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;  // the folder's existence is the creation's to tell
      return tl::unexpected(Error::cannot_create(path, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = link_target(at);
      if (!target) return tl::unexpected(Error::cannot_create(path, errno));
      at = *target;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return tl::unexpected(Error::cannot_create(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(Error::not_regular_file(path));
    // Replacing it needs only the folder's permission; a file the user may
    // not write is still refused, as writing into it would be.
    if (::faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) != 0)
      return tl::unexpected(Error::cannot_create(path, errno));
    return at;
  }
}

// A recording that replaces a file keeps that file's permissions, and its
// owner and group as far as this process may give them, as writing into the
// file would have kept them.
void take_on_replaced_file(int dir_fd, const std::string& name, int fd) {
  struct stat replaced {};
  struct stat mine {};
  if (::fstatat(dir_fd, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(replaced.st_mode) ||
      ::fstat(fd, &mine) != 0)
    return;
  if (replaced.st_uid != mine.st_uid || replaced.st_gid != mine.st_gid) {
    // The owner only by a process that may give files away (root); the
    // group by one of its members.
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0 && replaced.st_gid != mine.st_gid)
      (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
  }
  const mode_t mode = replaced.st_mode & 0777;
  if ((mine.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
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
  auto target = recording_target(path);
  if (!target) return tl::unexpected(std::move(target.error()));
  const std::filesystem::path folder = target->parent_path();
  int dir_fd = -1;
  do {
    dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) return tl::unexpected(Error::cannot_create(path, errno));
  struct stat dir_st {};
  if (::fstat(dir_fd, &dir_st) != 0) {
    const int err = errno;
    ::close(dir_fd);
    return tl::unexpected(Error::cannot_create(path, err));
  }
  remove_abandoned_unfinished(dir_fd);
  const std::string name = target->filename().native();
  // What the recording holds is no more open than the file it will replace,
  // from the start: made for its owner alone, then given the replaced
  // file's permissions once it has the same owner and group (until then,
  // at finish, it is another's file, or another group's).
  struct stat replaced {};
  const bool replaces = ::fstatat(dir_fd, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode);
  auto unfinished = create_unfinished(dir_fd, name, replaces ? (replaced.st_mode & 0700) : 0666);
  if (!unfinished) {
    ::close(dir_fd);
    return tl::unexpected(Error::cannot_create(path, unfinished.error()));
  }
  struct stat mine {};
  if (replaces && ::fstat(unfinished->fd, &mine) == 0 && mine.st_uid == replaced.st_uid &&
      mine.st_gid == replaced.st_gid && (mine.st_mode & 07777) != (replaced.st_mode & 0777))
    (void)::fchmod(unfinished->fd, replaced.st_mode & 0777);
  PathKey key{dir_st.st_dev, dir_st.st_ino, name};
  const std::uint64_t claim = PathClaims::process().claim(key);
  std::filesystem::path unfinished_path = folder / unfinished->name;
  return BufferedFile(unfinished->fd, dir_fd, path, name, std::move(unfinished->name), std::move(unfinished_path),
                      std::move(key), claim);
}

BufferedFile::BufferedFile(int fd, int dir_fd, std::filesystem::path path, std::string name, std::string unfinished,
                           std::filesystem::path unfinished_path, PathKey key, std::uint64_t claim)
    : path_(std::move(path)),
      fd_(fd),
      dir_fd_(dir_fd),
      name_(std::move(name)),
      unfinished_(std::move(unfinished)),
      unfinished_path_(std::move(unfinished_path)),
      key_(std::move(key)),
      claim_(claim) {
  buffer_.reserve(kBufferBytes);
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      unfinished_(std::move(other.unfinished_)),
      unfinished_path_(std::move(other.unfinished_path_)),
      key_(std::move(other.key_)),
      claim_(other.claim_),
      buffer_(std::move(other.buffer_)) {}

BufferedFile::~BufferedFile() {
  discard();
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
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

bool BufferedFile::superseded() const { return PathClaims::process().superseded(key_, claim_); }

tl::expected<void, Error> BufferedFile::put_at_path() {
  if (fd_ < 0) return tl::unexpected(Error::of(Error::Kind::AlreadyFinished));
  if (auto flushed = flush(); !flushed) {
    discard();
    return flushed;
  }
  take_on_replaced_file(dir_fd_, name_, fd_);
  // Closed before it is put there, so that a failure the close reports (a
  // network file system's late write error) keeps it from the path. A second
  // descriptor of the same open file keeps its lock until it is there.
  const int locked = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  auto unlock = [locked] {
    if (locked >= 0) ::close(locked);
  };
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int err = errno;
    (void)::unlinkat(dir_fd_, unfinished_.c_str(), 0);
    unlock();
    PathClaims::process().withdraw(key_, claim_);
    return tl::unexpected(Error::io(err));
  }
  int rename_error = 0;
  const bool put = PathClaims::process().put(key_, claim_, [&] {
    if (::renameat(dir_fd_, unfinished_.c_str(), dir_fd_, name_.c_str()) == 0) return true;
    rename_error = errno;
    return false;
  });
  if (!put && rename_error == 0) (void)::unlinkat(dir_fd_, unfinished_.c_str(), 0);
  unlock();
  if (put) return {};
  if (rename_error == 0) return tl::unexpected(Error::superseded(path_));
  // The recording is complete: it stays where it is, which the clean-up of
  // leftovers never takes from, and the error says where that is.
  std::string text = fmt::format("cannot put the recording at {}: {}", korvex_base::quoted(path_.native()),
                                 korvex_base::os_error_text(rename_error));
  // Unless it is gone (a folder this process may no longer look into still
  // holds it).
  struct stat kept {};
  if (::fstatat(dir_fd_, unfinished_.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    text += fmt::format("; the complete recording is kept at {}", korvex_base::quoted(kept_path().native()));
  }
  return tl::unexpected(Error::with_detail(Error::Kind::Io, std::move(text)));
}

std::filesystem::path BufferedFile::kept_path() const {
  // The folder where it is now, should it have been moved since.
  std::string folder(PATH_MAX, '\0');
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", dir_fd_).c_str(), folder.data(), folder.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= folder.size() || folder[0] != '/') return unfinished_path_;
  folder.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(folder) / unfinished_;
}

void BufferedFile::discard() {
  if (fd_ < 0) return;
  buffer_.clear();
  ::close(std::exchange(fd_, -1));
  (void)::unlinkat(dir_fd_, unfinished_.c_str(), 0);
  PathClaims::process().withdraw(key_, claim_);
}

}  // namespace korvex_viewer::record
