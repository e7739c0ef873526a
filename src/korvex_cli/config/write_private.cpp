/*
 * Replaces a file so that a reader of the target path finds either the old content or the complete
 * new bytes. The order of steps matters: the temporary file is restricted, filled and synced
 * before the rename, so a failure before that point leaves the target as it was. A failed step
 * returns an error naming the step and the path.
 */
#include "korvex_cli/config/write_private.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_cli/internal/file_descriptor.hpp"

namespace korvex_cli::config {

using korvex_base::escaped_in_place;
namespace fs = std::filesystem;

namespace {

Error os_failure(int errnum, std::string message) { return Error::os(errnum).context(std::move(message)); }


}  // namespace

fs::path temporary_path(const fs::path& path, long pid) {
  fs::path tmp = path;
  // The dot is added by replace_extension, and a name without an extension gains one: "token"
  // becomes "token.tmp-4242".
  tmp.replace_extension(fmt::format("tmp-{}", pid));
  return tmp;
}

tl::expected<void, Error> write_private(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  // A bare name such as "config.toml" has an empty parent path and is refused before anything on
  // disk changes.
  if (dir.empty()) return tl::unexpected(Error("file has no parent directory"));

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(Error::os(ec).context(fmt::format("creating config directory {}",
                                                                  escaped_in_place(dir.string()))));
  // This also narrows a directory that already existed; parents created on the way keep their
  // default mode.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return tl::unexpected(os_failure(errno, fmt::format("securing config directory {}",
                                                        escaped_in_place(dir.string()))));
  }

  fs::path tmp = temporary_path(path, static_cast<long>(::getpid()));
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the secret elsewhere.
  korvex_cli::internal::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return tl::unexpected(os_failure(errno, fmt::format("opening temporary file {}",
                                                                        escaped_in_place(tmp.string()))));
  // Restrict before the bytes go in, so a pre-existing wider file never holds them readable.
  if (::fchmod(fd.get(), 0600) != 0) {
    return tl::unexpected(os_failure(errno, fmt::format("securing temporary file {}", escaped_in_place(tmp.string()))));
  }
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so each round resumes at done. Empty input skips
  // the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_failure(errno, fmt::format("writing temporary file {}",
                                                          escaped_in_place(tmp.string()))));
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the target name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    return tl::unexpected(os_failure(errno, fmt::format("syncing temporary file {}", escaped_in_place(tmp.string()))));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return tl::unexpected(os_failure(errno, fmt::format("writing {}", escaped_in_place(path.string()))));
  }
  return {};
}

}  // namespace korvex_cli::config
