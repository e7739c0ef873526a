// The recording's output file. It is written as an unfinished file of its
// own beside the path (unfinished_file.hpp) and put at the path, by a
// rename, once complete, so that the path always holds a whole recording
// (or what stood there before) and a file that stood there stays until a
// recording replaces it. Writes go through an 8192-byte buffer, large ones
// straight to the file, and a few bytes can be rewritten in place once the
// buffer is flushed. Failures carry the operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"
#include "korvex_viewer/record/internal/path_claims.hpp"

namespace korvex_viewer::record {

class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Resolves `path` now: a relative one against the working directory, a
  // symbolic link (dangling or not) to the file it names. Refuses at once
  // what cannot be recorded to: a folder that is missing or not writable, a
  // directory, FIFO, device or socket at the path (never opened: opening
  // could wait for a reader or act on a device), a file there that may not
  // be written. Then takes away the unfinished files killed processes left
  // in the folder and creates this recording's own (permissions 0666 before
  // the umask), making the path this writer's in the process.
  static tl::expected<BufferedFile, Error> create(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  // Not put at the path: discarded.
  ~BufferedFile();

  tl::expected<void, Error> write(korvex_spaces::ByteSpan bytes);
  tl::expected<void, Error> flush();
  // Writes at an absolute offset, after flushing the buffer.
  tl::expected<void, Error> write_at(std::uint64_t offset, korvex_spaces::ByteSpan bytes);

  // Whether a newer writer of this process has taken the path.
  bool superseded() const;
  // Flushes and puts the file at the path, unless a newer writer of this
  // process took the path (Error::superseded). A file it replaces gives it
  // its permissions, and its owner and group where this process may set
  // them. Put there or superseded, the unfinished file is gone afterwards;
  // when the path refuses it (the folder no longer writable, say), the file
  // is kept where it is, complete, and the error names it.
  tl::expected<void, Error> put_at_path();
  // Closes and removes the unfinished file, leaving the path as it was.
  // Idempotent.
  void discard();

  // The path as given, and the unfinished file's absolute path.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& unfinished_path() const { return unfinished_path_; }

 private:
  BufferedFile(int fd, int dir_fd, std::filesystem::path path, std::string name, std::string unfinished,
               std::filesystem::path unfinished_path, PathKey key, std::uint64_t claim);

  std::filesystem::path kept_path() const;

  std::filesystem::path path_;
  int fd_ = -1;      // the unfinished file; -1 once put or discarded
  int dir_fd_ = -1;  // its folder, wherever the folder is moved to meanwhile
  std::string name_;        // the recording's name in the folder
  std::string unfinished_;  // the unfinished file's
  std::filesystem::path unfinished_path_;
  PathKey key_;
  std::uint64_t claim_ = 0;
  korvex_spaces::Bytes buffer_;
};

}  // namespace korvex_viewer::record
