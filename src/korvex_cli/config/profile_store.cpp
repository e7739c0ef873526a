/*
 * Joins the configuration held in memory with the credentials store behind one set of per-profile
 * operations. Lookups build a ResolvedProfile from the configuration without touching tokens.
 * Changes to profiles edit config_ and then save it whole, while token calls pass through to the
 * credentials store. Where an operation touches both, the order matters: a login saves the
 * configuration before the tokens, and a removal deletes the tokens before the configuration
 * entry.
 */
#include "korvex_cli/config/profile_store.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_cli/config/paths.hpp"
#include "korvex_cli/helpers/url.hpp"

namespace korvex_cli::config {

std::string quoted_name(std::string_view name) { return korvex_base::quoted(name); }

// The default profile needs no name on the command line. Another one is named, and the platform
// placeholder is added when none is stored or the stored one is empty.
std::string ResolvedProfile::login_hint() const {
  if (is_default) return "korvex login";
  if (platform && !platform->empty()) return fmt::format("korvex login --profile {}",
                                                         korvex_base::quoted_if_needed(name));
  return fmt::format("korvex login --profile {} --platform <url>", korvex_base::quoted_if_needed(name));
}

// Fails when the configuration cannot be loaded or no directory is found; no tokens are read yet.
// A null keychain selects the system one.
tl::expected<ProfileStore, Error> ProfileStore::load(std::shared_ptr<Keychain> keychain) {
  auto config = Config::load();
  if (!config) return tl::unexpected(std::move(config.error()));
  auto dir = config_dir();
  if (!dir) return tl::unexpected(Error("cannot locate the local data directory"));
  if (!keychain) keychain = system_keychain();
  return ProfileStore(std::move(*config), CredentialsStore(*dir / "credentials.json", std::move(keychain)));
}

// Does not fail for an unknown name: the result then carries the name and default flag but no
// platform or identity.
ResolvedProfile ProfileStore::resolve(const std::optional<std::string>& explicit_name) const {
  ResolvedProfile r;
  r.name = Config::profile_name(config_, explicit_name);
  if (auto it = config_.profiles.find(r.name); it != config_.profiles.end()) {
    if (it->second.platform_url) r.platform = helpers::normalize_base_url(*it->second.platform_url);
    r.identity = it->second.identity;
  }
  // Without a configured default, the profile literally named "default" takes that role.
  r.is_default = config_.default_profile ? r.name == *config_.default_profile : r.name == "default";
  return r;
}

tl::expected<ResolvedProfile, Error> ProfileStore::resolve_login(
    const std::optional<std::string>& explicit_name, const std::optional<std::string>& explicit_platform) const {
  ResolvedProfile r = resolve(explicit_name);
  // An explicit platform replaces the stored one in the result only; it reaches the configuration
  // through record_login.
  if (explicit_platform) {
    r.platform = helpers::normalize_base_url(*explicit_platform);
  } else if (!r.platform) {
    // Nothing is sent anywhere: the user names the platform once, and the
    // profile remembers it.
    std::string command = r.is_default ? std::string("korvex login --platform <url>")
                                       : fmt::format("korvex login --profile {} --platform <url>",
                                                     korvex_base::quoted_if_needed(r.name));
    return tl::unexpected(Error(fmt::format("profile {} has no platform; run `{}` or set KORVEX_PLATFORM_URL",
                                            quoted_name(r.name), command)));
  }
  // An empty platform, explicit or stored, is set but unusable, so it gets past the branches above
  // and is refused here.
  if (!r.platform->empty()) return r;
  // The hint for a profile whose platform is empty, whatever was stored.
  ResolvedProfile hinted = r;
  hinted.platform.reset();
  return tl::unexpected(
      Error(fmt::format("profile {} has no platform; run `{}`", quoted_name(r.name), hinted.login_hint())));
}

tl::expected<std::optional<std::filesystem::path>, Error> ProfileStore::record_login(const ResolvedProfile& resolved,
                                                                                     std::optional<Identity> identity,
                                                                                     const Credentials& credentials) {
  if (!resolved.platform) return tl::unexpected(Error("cannot record a login without a platform"));
  Profile& p = config_.profiles[resolved.name];
  p.platform_url = resolved.platform;
  p.identity = std::move(identity);
  // The first login made while no default is set claims that role; later logins leave it alone.
  if (!config_.default_profile) config_.default_profile = resolved.name;
  // A failed configuration save returns before the tokens are stored, so no tokens are kept for a
  // login whose profile did not reach the file.
  if (auto saved = Config::save(config_); !saved) return tl::unexpected(std::move(saved.error()));
  return credentials_.save(resolved.name, credentials);
}

tl::expected<void, Error> ProfileStore::update_identity(std::string_view name, Identity identity) {
  auto it = config_.profiles.find(name);
  if (it == config_.profiles.end()) return tl::unexpected(Error(fmt::format("no profile named {}", quoted_name(name))));
  it->second.identity = std::move(identity);
  return Config::save(config_);
}

tl::expected<void, Error> ProfileStore::set_registry_host(std::string_view name, std::string_view host) {
  // Checked before the loop, which would otherwise take the host from its present holder and give
  // it to nobody.
  if (config_.profiles.find(name) == config_.profiles.end()) {
    return tl::unexpected(Error(fmt::format("no profile named {}", quoted_name(name))));
  }
  // Keeps each host with at most one profile. If "a" holds host "h" and "h" is set on "b", "a"
  // loses it and "b" gains it; other hosts stay as they are.
  for (auto& [profile_name, p] : config_.profiles) {
    if (profile_name == name) {
      p.registry_host = std::string(host);
    } else if (p.registry_host && *p.registry_host == host) {
      p.registry_host.reset();
    }
  }
  return Config::save(config_);
}

std::optional<ResolvedProfile> ProfileStore::resolve_registry(std::string_view host) const {
  for (const auto& [name, p] : config_.profiles) {
    // Stops at the first match, which relies on set_registry_host having cleared the host from the
    // other profiles.
    if (p.registry_host && *p.registry_host == host) return resolve(name);
  }
  return std::nullopt;
}

tl::expected<CredentialStatus, Error> ProfileStore::credential_status(std::string_view name) {
  auto stored = credentials_.get(name);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) return CredentialStatus::SignedOut;
  // Tokens of nothing but white space count as absent: access "x" with refresh " " gives
  // Incomplete, not SignedIn.
  bool complete =
      !korvex_base::trim((*stored)->access_token).empty() && !korvex_base::trim((*stored)->refresh_token).empty();
  return complete ? CredentialStatus::SignedIn : CredentialStatus::Incomplete;
}

tl::expected<std::optional<Credentials>, Error> ProfileStore::credentials(std::string_view name) {
  return credentials_.get(name);
}

// Goes past the cache, unlike credentials(), at the price of a fresh lookup in the keychain or
// file.
tl::expected<std::optional<Credentials>, Error> ProfileStore::current_credentials(std::string_view name) {
  return credentials_.reload(name);
}

// Stores tokens without touching the configuration, and drops the fallback path that save reports.
tl::expected<void, Error> ProfileStore::replace_credentials(std::string_view name, const Credentials& credentials) {
  auto saved = credentials_.save(name, credentials);
  if (!saved) return tl::unexpected(std::move(saved.error()));
  return {};
}

tl::expected<void, Error> ProfileStore::set_default(std::string_view name) {
  if (config_.profiles.find(name) == config_.profiles.end()) {
    return tl::unexpected(Error(fmt::format("no profile named {}; run `korvex login --profile <name>` to create it",
                                            quoted_name(name))));
  }
  config_.default_profile = std::string(name);
  return Config::save(config_);
}

tl::expected<Removal, Error> ProfileStore::remove(std::string_view name) {
  // Tokens go first: if deleting them fails, the profile stays in the configuration and the
  // removal can be run again.
  auto deleted = credentials_.remove(name);
  if (!deleted) return tl::unexpected(std::move(deleted.error()));
  auto it = config_.profiles.find(name);
  // With no such profile, removed tells whether stray tokens were deleted under that name.
  if (it == config_.profiles.end()) return Removal{*deleted, false};
  config_.profiles.erase(it);
  // True only for a default recorded in the configuration; a profile that is default merely by
  // being named "default" gives false.
  bool was_default = config_.default_profile && *config_.default_profile == name;
  if (was_default) config_.default_profile.reset();
  if (auto saved = Config::save(config_); !saved) return tl::unexpected(std::move(saved.error()));
  return Removal{true, was_default};
}

// Deletes the tokens alone; the profile keeps its platform and identity for the next login.
tl::expected<bool, Error> ProfileStore::logout(std::string_view name) { return credentials_.remove(name); }

}  // namespace korvex_cli::config
