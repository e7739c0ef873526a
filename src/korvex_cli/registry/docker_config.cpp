/*
 * Signs this client up with Docker and builds the answers Docker reads. register_credential_helper
 * parses the config file, changes one entry of the document in memory and hands the whole text to
 * replace_file, so a file that does not parse or has the wrong shape is left as it was. The
 * remaining functions supply the pieces around that: the file's location and the PATH search come
 * from the environment at each call, the user name from a profile's identity. Nothing is kept
 * between calls.
 */
#include "korvex_cli/registry/docker_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_base/text.hpp"
#include "korvex_cli/config/internal/read_file.hpp"
#include "korvex_cli/config/paths.hpp"
#include "korvex_cli/config/write_private.hpp"
#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/helpers/url.hpp"
#include "korvex_cli/internal/file_descriptor.hpp"

namespace korvex_cli::registry {

using korvex_base::escaped_in_place;

namespace fs = std::filesystem;
namespace json = korvex_base::json;

namespace {

// The file a chain of symbolic links at `path` ends in (which need not exist
// yet); `path` itself when it is no link.
tl::expected<fs::path, int> link_target(fs::path path) {
  // The kernel's own bound on links in one lookup.
  constexpr int kMaxLinks = 40;
  // Up to 40 links are followed; if the path reached after the fortieth is still a link, the chain
  // ends with ELOOP.
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(st)) return path;
    if (hops == kMaxLinks) return tl::unexpected(ELOOP);
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return tl::unexpected(ec.value());
    // A relative link counts from the directory that holds it, not from the working directory:
    // .docker/config.json pointing to ../dot/docker.json gives .docker/../dot/docker.json.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

// Writes `bytes` to a temporary file beside `path` and renames it over `path`;
// the old file stays whole until the rename. A link at `path` (a dotfiles
// repository's, say) stays a link: the file it points to is the one replaced.
tl::expected<void, int> replace_file(const fs::path& link, std::string_view bytes) {
  auto target = link_target(link);
  if (!target) return tl::unexpected(target.error());
  const fs::path& path = *target;
  struct stat old {};
  // A new file gets owner-only bits: Docker keeps registry passwords in this file.
  mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  fs::path tmp = config::temporary_path(path, static_cast<long>(::getpid()));
  // Created with 0600 whatever the final mode, so others cannot read the contents while they are
  // being written. O_NOFOLLOW makes the open fail when the temporary name is itself a link.
  internal::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return tl::unexpected(errno);
  // The error number comes in as an argument, read before unlink can overwrite errno.
  auto fail = [&](int e) {
    ::unlink(tmp.c_str());
    return tl::unexpected(e);
  };
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the next call starts after what was taken; an
  // interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Both calls come before the rename: fchmod sets the final mode regardless of the umask, and
  // fsync puts the data on disk before the real name points to it.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

// Works on the text alone and does not check that the result is a valid host. A port stays part of
// the key, so "Reg:5000/v2" becomes "reg:5000"; an address with nothing before its first slash
// gives an empty key.
std::string registry_host_key(std::string_view address) {
  std::string_view text = korvex_base::trim(address);
  if (helpers::starts_with_ignore_case(text, "https://")) {
    text.remove_prefix(8);
  } else if (helpers::starts_with_ignore_case(text, "http://")) {
    text.remove_prefix(7);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  std::string key(text);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string registry_username(const std::optional<config::Identity>& identity) {
  if (identity && !identity->user_id.empty()) return identity->user_id;
  return std::string(kDefaultUsername);
}

tl::expected<fs::path, Error> docker_config_path() {
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir != nullptr && dir[0] != '\0') {
    return fs::path(dir) / "config.json";
  }
  auto home = config::home_dir();
  if (!home) return tl::unexpected(Error("cannot locate the home directory"));
  return *home / ".docker" / "config.json";
}

// The host becomes the key exactly as given, so "Reg" and "reg" would end up as two entries.
tl::expected<void, Error> register_credential_helper(const fs::path& path, std::string_view host) {
  const std::string shown = path.string();
  auto read = config::internal::read_file(path);
  if (!read) return tl::unexpected(Error::os(read.error()).context(fmt::format("reading docker config {}", shown)));
  json::Value document{json::Object{}};
  if (*read) {
    auto parsed = helpers::parse_json_document(**read);
    if (!parsed) {
      return tl::unexpected(
          Error(json::to_string(parsed.error())).context(fmt::format("parsing docker config {}", shown)));
    }
    document = helpers::canonical(std::move(*parsed));
  }
  // Valid JSON of another kind, such as a list, is refused rather than overwritten.
  auto* object = std::get_if<json::Object>(&document.data);
  if (object == nullptr) return tl::unexpected(Error(fmt::format("docker config {} is not a JSON object", shown)));
  json::Member* helpers_member = nullptr;
  for (auto& m : *object) {
    if (m.key == "credHelpers") helpers_member = &m;
  }
  // The pointer is taken after push_back, which may move the members to new storage.
  if (helpers_member == nullptr) {
    object->push_back({"credHelpers", json::Value(json::Object{})});
    helpers_member = &object->back();
  }
  auto* entries = std::get_if<json::Object>(&helpers_member->value.data);
  if (entries == nullptr) {
    return tl::unexpected(Error(fmt::format("credHelpers in docker config {} is not a JSON object", shown)));
  }
  entries->push_back({std::string(host), json::Value(std::string(kHelperValue))});
  document = helpers::canonical(std::move(document));  // the new entry replaces an old one for the host

  // A bare file name has an empty parent, for which there is no directory to create.
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return tl::unexpected(Error::os(ec).context(fmt::format("creating docker config directory {}",
                                                              escaped_in_place(dir.string()))));
    }
  }
  if (auto written = replace_file(path, json::to_indented(document) + "\n"); !written) {
    return tl::unexpected(Error::os(written.error()).context(fmt::format("writing docker config {}", shown)));
  }
  return {};
}

bool helper_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry stands for the working directory: ":/bin" is searched as "." and then
    // "/bin".
    fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
    std::error_code ec;
    if (fs::is_regular_file(base / kHelperName, ec)) return true;
    if (fs::is_regular_file(base / (std::string(kHelperName) + ".exe"), ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

tl::expected<int, Error> credential_list(const config::ProfileStore& store, Writer& out) {
  std::map<std::string, std::string> hosts;
  for (const auto& [name, profile] : store.config().profiles) {
    if (!profile.registry_host) continue;
    // When profiles share a host, the one visited last gives the user name, so no host appears
    // twice; the map also sorts the hosts.
    hosts.insert_or_assign(*profile.registry_host, registry_username(profile.identity));
  }
  json::Object members;
  for (auto& [host, user] : hosts) members.push_back({host, json::Value(user)});
  if (auto w = out.write_all(json::to_compact(json::Value(std::move(members))) + "\n"); !w) {
    return tl::unexpected(std::move(w.error()));
  }
  return 0;
}

// The values go through write_string, which supplies their quotes and escapes. Unlike
// credential_list, this adds no line feed.
std::string to_json(const HelperCredentials& credentials) {
  std::string out = "{\"ServerURL\":";
  json::write_string(out, credentials.server_url);
  out += ",\"Username\":";
  json::write_string(out, credentials.username);
  out += ",\"Secret\":";
  json::write_string(out, credentials.secret);
  out += '}';
  return out;
}

}  // namespace korvex_cli::registry
