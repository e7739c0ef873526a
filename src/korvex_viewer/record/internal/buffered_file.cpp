// POSIX file writes with retries on EINTR and short writes.
#include "korvex_viewer/record/internal/buffered_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace korvex_viewer::record {

namespace {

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
  // Exclusive first, so that the writer knows whether the file is its own.
  int fd = -1;
  bool created = true;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return tl::unexpected(Error::cannot_create(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) created = false;  // without its identity it is never removed
  return BufferedFile(fd, created, st.st_dev, st.st_ino);
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      created_(std::exchange(other.created_, false)),
      dev_(other.dev_),
      ino_(other.ino_),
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
  if (::close(fd) != 0 && flushed) return tl::unexpected(Error::io(errno));
  return flushed;
}

bool BufferedFile::close_and_remove_created(const std::filesystem::path& path) {
  buffer_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!std::exchange(created_, false)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace korvex_viewer::record
