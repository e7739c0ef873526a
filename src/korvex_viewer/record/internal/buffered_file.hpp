// The recording's output file: writes go through an 8192-byte buffer, large
// ones straight to the file, and a few bytes can be rewritten in place once
// the buffer is flushed. Failures carry the operating system's text. A file
// it created itself (and only such a file) it can take away again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"

namespace korvex_viewer::record {

class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Created or truncated, permissions 0666 before the umask.
  static tl::expected<BufferedFile, Error> create(const std::filesystem::path& path);

  // Whether create made the file, rather than truncating one that stood at
  // the path.
  bool created() const { return created_; }

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  // Flushes what is buffered (errors are lost then) and closes.
  ~BufferedFile();

  tl::expected<void, Error> write(korvex_spaces::ByteSpan bytes);
  tl::expected<void, Error> flush();
  // Writes at an absolute offset, after flushing the buffer.
  tl::expected<void, Error> write_at(std::uint64_t offset, korvex_spaces::ByteSpan bytes);
  // Flushes and closes; the file is closed even when this fails.
  tl::expected<void, Error> close();
  // Closes, dropping what is buffered, and removes the file at `path` when
  // create made it and `path` still names that same file (not one put in
  // its place since); a file that stood there before is left. True when
  // removed.
  bool close_and_remove_created(const std::filesystem::path& path);

 private:
  BufferedFile(int fd, bool created, dev_t dev, ino_t ino)
      : fd_(fd), created_(created), dev_(dev), ino_(ino) {
    buffer_.reserve(kBufferBytes);
  }

  int fd_ = -1;
  bool created_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  korvex_spaces::Bytes buffer_;
};

}  // namespace korvex_viewer::record
