// Docker's side of registry sign-in: the host key a registry address stands
// for, the user name Docker is given, where Docker's config.json lives, the
// "credHelpers" entry that sends Docker to this client, and the documents
// answered to Docker's list and get operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/config/config.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::registry {

inline constexpr std::string_view kHelperName = "docker-credential-korvex";
inline constexpr std::string_view kHelperValue = "korvex";
inline constexpr std::string_view kDefaultUsername = "korvex";

// Trimmed, one http:// or https:// prefix dropped (any case), cut at the first
// "/", "?" or "#", ASCII lower-cased.
std::string registry_host_key(std::string_view address);

std::string registry_username(const std::optional<config::Identity>& identity);

// $DOCKER_CONFIG/config.json, else ~/.docker/config.json. An empty DOCKER_CONFIG
// counts as unset, so the working directory is never chosen by accident.
tl::expected<std::filesystem::path, Error> docker_config_path();

// Points "credHelpers"[host] at this client, keeping every other member. The
// file is replaced atomically (temporary file and rename), keeping its mode,
// so a failed write never loses the credentials Docker keeps in it.
tl::expected<void, Error> register_credential_helper(const std::filesystem::path& path, std::string_view host);

// A regular file named like the helper (or with ".exe") in a PATH directory.
bool helper_on_path();

// {"host":"user",...} of every profile bound to a registry, and a line feed.
tl::expected<int, Error> credential_list(const config::ProfileStore& store, Writer& out);

struct HelperCredentials {
  std::string server_url;
  std::string username;
  std::string secret;
};

// {"ServerURL":…,"Username":…,"Secret":…}
std::string to_json(const HelperCredentials& credentials);

}  // namespace korvex_cli::registry
