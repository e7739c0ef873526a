// What every command works through: the acting profile, its platform and
// identity, whether it holds tokens, and every change to them, saved at once
// (configuration first, tokens second).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/config/config.hpp"
#include "korvex_cli/config/credentials_store.hpp"
#include "korvex_cli/error.hpp"

namespace korvex_cli::config {

enum class CredentialStatus : std::uint8_t { SignedOut = 0, Incomplete = 1, SignedIn = 2 };

// A snapshot of the acting profile; changing it does not change the store.
struct ResolvedProfile {
  std::string name;
  std::optional<std::string> platform;  // normalized; may be empty
  std::optional<Identity> identity;
  bool is_default = false;

  // The command that signs this profile in.
  std::string login_hint() const;

  friend bool operator==(const ResolvedProfile&, const ResolvedProfile&) = default;
};

struct Removal {
  bool removed = false;
  bool was_default = false;
};

// The name in double quotes with escapes, as messages show it.
std::string quoted_name(std::string_view name);

class ProfileStore {
 public:
  // Reads config.toml; tokens are read on demand from the system keychain
  // (or `keychain` when given) and credentials.json beside it.
  static tl::expected<ProfileStore, Error> load(std::shared_ptr<Keychain> keychain = nullptr);

  const Config& config() const { return config_; }

  ResolvedProfile resolve(const std::optional<std::string>& explicit_name) const;
  // There is no platform to fall back on: a profile with none stored needs
  // an explicit one (`--platform` or KORVEX_PLATFORM_URL).
  tl::expected<ResolvedProfile, Error> resolve_login(const std::optional<std::string>& explicit_name,
                                                     const std::optional<std::string>& explicit_platform) const;
  // Saves config.toml, then the tokens; none when the keychain took them, else the fallback file's path.
  tl::expected<std::optional<std::filesystem::path>, Error> record_login(const ResolvedProfile& resolved,
                                                                         std::optional<Identity> identity,
                                                                         const Credentials& credentials);
  tl::expected<void, Error> update_identity(std::string_view name, Identity identity);
  tl::expected<void, Error> set_registry_host(std::string_view name, std::string_view host);
  std::optional<ResolvedProfile> resolve_registry(std::string_view host) const;
  tl::expected<CredentialStatus, Error> credential_status(std::string_view name);
  tl::expected<std::optional<Credentials>, Error> credentials(std::string_view name);
  // The stored tokens as they are now, also when another process replaced them.
  tl::expected<std::optional<Credentials>, Error> current_credentials(std::string_view name);
  tl::expected<void, Error> replace_credentials(std::string_view name, const Credentials& credentials);
  tl::expected<void, Error> set_default(std::string_view name);
  tl::expected<Removal, Error> remove(std::string_view name);
  tl::expected<bool, Error> logout(std::string_view name);

 private:
  ProfileStore(Config config, CredentialsStore credentials)
      : config_(std::move(config)), credentials_(std::move(credentials)) {}

  Config config_;
  CredentialsStore credentials_;
};

}  // namespace korvex_cli::config
