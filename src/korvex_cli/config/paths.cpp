/*
 * Derives the configuration paths from the environment, falling back on the account database for
 * the home directory. Nothing is created or checked on disk here.
 */
#include "korvex_cli/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvex_cli::config {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the 16384-byte default. The strings in pw
  // point into buf, so the path must be copied out before returning.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_dir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules ask.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "korvex";
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "korvex";
}

tl::expected<std::filesystem::path, Error> config_path() {
  auto dir = config_dir();
  if (!dir) return tl::unexpected(Error("cannot locate the user config directory"));
  return *dir / "config.toml";
}

}  // namespace korvex_cli::config
