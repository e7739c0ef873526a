// config.toml: the default profile and, per profile name, the platform it
// signs in to, the registry host bound to it and the identity last signed in
// with it. Session tokens never go here (see credentials_store.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli::config {

struct Identity {
  std::string user_id;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string organization_id;
  std::string organization_name;

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Profile {
  std::optional<std::string> platform_url;
  std::optional<std::string> registry_host;
  std::optional<Identity> identity;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Config {
  std::optional<std::string> default_profile;
  // Names compare as exact bytes, so the map order is the file's order.
  std::map<std::string, Profile, std::less<>> profiles;

  friend bool operator==(const Config&, const Config&) = default;

  // From config_path(); a missing file is the empty Config.
  static tl::expected<Config, Error> load();
  // The whole Config to config_path() through write_private.
  static tl::expected<void, Error> save(const Config& config);

  // The explicit name when given (even empty), else the default profile, else "default".
  static std::string profile_name(const Config& config, const std::optional<std::string>& explicit_name);
};

// The written form: profiles in name order, identities after their profile,
// "[profiles]" alone when there are none. Fails on a text that is not UTF-8,
// which TOML cannot hold.
tl::expected<std::string, std::string> render_toml(const Config& config);

// The document's records; unknown keys are ignored, wrong types and repeated
// keys fail with the TOML reader's message.
tl::expected<Config, std::string> parse_toml(std::string_view text);

}  // namespace korvex_cli::config
