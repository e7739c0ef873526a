// Session tokens per profile: first in the system keychain (service "korvex",
// account the profile name), else in the owner-only fallback credentials.json,
// with a per-command cache so each profile is looked up at most once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/config/credentials.hpp"
#include "korvex_cli/config/keychain.hpp"
#include "korvex_cli/error.hpp"

namespace korvex_cli::config {

inline constexpr std::string_view kKeychainService = "korvex";

class CredentialsStore {
 public:
  CredentialsStore(std::filesystem::path path, std::shared_ptr<Keychain> keychain);

  // The profile's tokens or none. A keychain secret that is not valid
  // Credentials JSON counts as none. When the keychain and the file both hold
  // the profile, the one written last wins: a keychain entry that a fallback
  // save could not remove must not hide the newer tokens in the file.
  tl::expected<std::optional<Credentials>, Error> get(std::string_view profile);
  // `get` from the keychain or the file, past the cache: what another process
  // stored since this one last looked.
  tl::expected<std::optional<Credentials>, Error> reload(std::string_view profile);

  // None when the keychain took the tokens, else the path of the file that did.
  tl::expected<std::optional<std::filesystem::path>, Error> save(std::string_view profile,
                                                                 const Credentials& credentials);

  // True when a stored credential was deleted from the keychain, the file or both.
  tl::expected<bool, Error> remove(std::string_view profile);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<Credentials> newer_file_copy(std::string_view profile, const Secret& secret) const;

  std::filesystem::path path_;
  std::shared_ptr<Keychain> keychain_;
  CredentialsMap cache_;
};

// The file's members, empty when it does not exist.
tl::expected<CredentialsMap, Error> read_credentials_file(const std::filesystem::path& path);
// Writes the map, or deletes the file when the map is empty.
tl::expected<void, Error> write_credentials_file(const std::filesystem::path& path, const CredentialsMap& map);
// True when the profile had a member and the file was rewritten (or deleted) without it.
tl::expected<bool, Error> remove_file_credentials(const std::filesystem::path& path, std::string_view profile);

}  // namespace korvex_cli::config
