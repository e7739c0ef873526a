// The recording's output file: writes go through an 8192-byte buffer, large
// ones straight to the file, and a few bytes can be rewritten in place once
// the buffer is flushed. Failures carry the operating system's text. A file
// a writer created (and only such a file) it can take away again while it
// is still empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"
#include "korvex_viewer/record/internal/file_holds.hpp"

namespace korvex_viewer::record {

class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Created or truncated, permissions 0666 before the umask. Through a
  // dangling symlink the file is created where the link points. Anything
  // but a regular file (a FIFO, a device, a socket) is refused without
  // being opened for long: opening it could wait for a reader or act on a
  // device.
  static tl::expected<BufferedFile, Error> create(const std::filesystem::path& path);

  // Whether a writer of this process made the file, this one or one whose
  // file it opened and now holds with it.
  bool created() const { return holds_; }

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
  // Closes, dropping what is buffered, and removes the file when a writer
  // created it, no other writer of the process still holds it, and it is
  // still, where it was created, the empty file the writers left (not
  // written, truncated or replaced by anyone since). A file that stood at
  // the path before is left. True when removed.
  bool close_and_remove_created();

 private:
  BufferedFile(int fd, bool holds, FileId id) : fd_(fd), holds_(holds), id_(id) { buffer_.reserve(kBufferBytes); }

  // Lets go of the process's record of the file: the record when this was
  // the last holder.
  std::optional<FileHolds::Created> release();

  int fd_ = -1;
  bool holds_ = false;  // the file is in the process's record, held by this
  FileId id_;
  korvex_spaces::Bytes buffer_;
};

}  // namespace korvex_viewer::record
