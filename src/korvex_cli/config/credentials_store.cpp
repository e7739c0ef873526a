/*
 * Keeps each profile's tokens in the keychain if it accepts them and otherwise in a JSON file,
 * with a cache in front of both. Reads go cache, keychain, file; a save that reaches the keychain
 * also takes the profile out of the file, and one that falls back tries to delete the keychain
 * entry, so normally one place holds the tokens. The free functions at the end do the file work by
 * reading the whole map, changing it and writing it back, and store methods build on them.
 */
#include "korvex_cli/config/credentials_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_cli/config/internal/read_file.hpp"
#include "korvex_cli/config/write_private.hpp"

namespace korvex_cli::config {

using korvex_base::escaped_in_place;
namespace fs = std::filesystem;

CredentialsStore::CredentialsStore(fs::path path, std::shared_ptr<Keychain> keychain)
    : path_(std::move(path)), keychain_(std::move(keychain)) {}

// A keychain that cannot be opened or read is no error here; the lookup moves on to the file. Only
// found tokens are cached, so a profile without any is looked up again on the next call.
tl::expected<std::optional<Credentials>, Error> CredentialsStore::get(std::string_view profile) {
  if (auto it = cache_.find(profile); it != cache_.end()) return std::optional<Credentials>(it->second);

  if (auto entry = keychain_->open(kKeychainService, profile)) {
    if (auto secret = (*entry)->read()) {
      auto parsed = parse_credentials(secret->text);
      // An unparsable secret ends the lookup with none, without consulting the file.
      if (!parsed) return std::optional<Credentials>();
      Credentials found = std::move(*parsed);
      if (auto newer = newer_file_copy(profile, *secret)) found = std::move(*newer);
      cache_.insert_or_assign(std::string(profile), found);
      return std::optional<Credentials>(std::move(found));
    }
  }

  auto map = read_credentials_file(path_);
  if (!map) return tl::unexpected(std::move(map.error()));
  auto it = map->find(profile);
  if (it == map->end()) return std::optional<Credentials>();
  cache_.insert_or_assign(std::string(profile), it->second);
  return std::optional<Credentials>(std::move(it->second));
}

tl::expected<std::optional<Credentials>, Error> CredentialsStore::reload(std::string_view profile) {
  // Found first and erased by iterator, since the map's transparent comparison lets find take a
  // string_view without building a string.
  if (auto it = cache_.find(profile); it != cache_.end()) cache_.erase(it);
  return get(profile);
}

// Both places hold the profile only after a save went wrong half-way; the
// file's modification time against the entry's tells which copy is newer.
// The entry's time has whole seconds, so a tie goes to the file: the silent
// case (a fallback save that could not delete the entry) is the one to mend.
std::optional<Credentials> CredentialsStore::newer_file_copy(std::string_view profile, const Secret& secret) const {
  // Without a time on the entry there is nothing to compare, and the keychain copy stands.
  if (!secret.modified) return std::nullopt;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  auto file_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  auto entry_seconds = std::chrono::duration_cast<std::chrono::seconds>(secret.modified->time_since_epoch()).count();
  // The file's time is cut to whole seconds as well. With an entry at 100, a file written at 100.7
  // counts as 100 and is used, while one written at 99.9 counts as 99 and loses.
  if (file_seconds < entry_seconds) return std::nullopt;
  // The keychain copy is usable, so a damaged file does not fail the read.
  auto map = read_credentials_file(path_);
  if (!map) return std::nullopt;
  auto it = map->find(profile);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

tl::expected<std::optional<fs::path>, Error> CredentialsStore::save(std::string_view profile,
                                                                    const Credentials& credentials) {
  if (auto entry = keychain_->open(kKeychainService, profile)) {
    std::string secret = to_compact_json(credentials);
    auto written = (*entry)->write(secret);
    std::fill(secret.begin(), secret.end(), '\0');
    if (written) {
      // Runs after the keychain write has succeeded, so a failed write leaves the file's older
      // tokens in place. A copy left in the file could later be taken for the newer one.
      auto removed = remove_file_credentials(path_, profile);
      if (!removed) return tl::unexpected(std::move(removed.error()));
      cache_.insert_or_assign(std::string(profile), credentials);
      return std::optional<fs::path>();
    }
    // A half-written entry must not outlive the fallback; whatever the delete says, the file takes over.
    (void)(*entry)->remove();
  }

  // The whole file is loaded first so that the other profiles in it survive the rewrite. A file
  // that cannot be read or parsed fails the save instead of being overwritten.
  auto map = read_credentials_file(path_);
  if (!map) return tl::unexpected(std::move(map.error()));
  map->insert_or_assign(std::string(profile), credentials);
  if (auto w = write_credentials_file(path_, *map); !w) return tl::unexpected(std::move(w.error()));
  cache_.insert_or_assign(std::string(profile), credentials);
  return std::optional<fs::path>(path_);
}

tl::expected<bool, Error> CredentialsStore::remove(std::string_view profile) {
  // Dropped before either deletion is tried, so a failure below cannot leave the tokens readable
  // from the cache.
  if (auto it = cache_.find(profile); it != cache_.end()) cache_.erase(it);

  bool keychain_deleted = false;
  std::optional<Error> keychain_failure;
  if (auto entry = keychain_->open(kKeychainService, profile)) {
    auto outcome = (*entry)->remove();
    if (!outcome) {
      // Held back rather than returned, so that the file's copy is still removed. If the file
      // fails too, its error is the one reported.
      keychain_failure = std::move(outcome.error());
    } else {
      keychain_deleted = *outcome == DeleteOutcome::Deleted;
    }
  }

  auto file_removed = remove_file_credentials(path_, profile);
  if (!file_removed) return tl::unexpected(std::move(file_removed.error()));
  if (keychain_failure) {
    return tl::unexpected(std::move(*keychain_failure)
                              .context(fmt::format("deleting keychain credentials for profile {}",
                                                   korvex_base::quoted(profile))));
  }
  return keychain_deleted || *file_removed;
}

tl::expected<CredentialsMap, Error> read_credentials_file(const fs::path& path) {
  auto bytes = internal::read_file(path);
  if (!bytes) {
    return tl::unexpected(Error::os(bytes.error()).context(fmt::format("reading credential file {}",
                                                                       escaped_in_place(path.string()))));
  }
  // A missing file reads as an empty map, so the first fallback save needs no special case.
  if (!*bytes) return CredentialsMap{};
  auto map = parse_credentials_file(**bytes);
  if (!map) {
    return tl::unexpected(Error(korvex_base::json::to_string(map.error()))
                              .context(fmt::format("parsing credential file {}", escaped_in_place(path.string()))));
  }
  return std::move(*map);
}

tl::expected<void, Error> write_credentials_file(const fs::path& path, const CredentialsMap& map) {
  if (map.empty()) {
    // A file that is already gone is the wanted result, so ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(Error::os(errno).context(fmt::format("deleting credential file {}",
                                                                 escaped_in_place(path.string()))));
    }
    return {};
  }
  std::string text = to_credentials_file(map);
  auto w = write_private(path, text);
  std::fill(text.begin(), text.end(), '\0');
  if (!w) return tl::unexpected(std::move(w.error()).context(fmt::format("writing credential file {}",
                                                                         escaped_in_place(path.string()))));
  return {};
}

tl::expected<bool, Error> remove_file_credentials(const fs::path& path, std::string_view profile) {
  auto map = read_credentials_file(path);
  if (!map) return tl::unexpected(std::move(map.error()));
  auto it = map->find(profile);
  // Returns before any write, which leaves the file and its modification time untouched for a
  // profile it does not hold.
  if (it == map->end()) return false;
  map->erase(it);
  // Removing the last member leaves an empty map, and writing that deletes the file.
  if (auto w = write_credentials_file(path, *map); !w) return tl::unexpected(std::move(w.error()));
  return true;
}

}  // namespace korvex_cli::config
