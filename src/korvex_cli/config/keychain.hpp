// The operating system's credential store as the client needs it: entries
// named by service and account holding one secret text. The system one is
// the Secret Service (libsecret); tests put their own behind the interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli::config {

struct Secret {
  std::string text;
  // When the entry was last written, when the store keeps it.
  std::optional<std::chrono::system_clock::time_point> modified;
};

enum class DeleteOutcome { Deleted, Missing };

class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;
  // A missing entry is a failure like any other.
  virtual tl::expected<Secret, Error> read() = 0;
  // Creates the entry or replaces its secret.
  virtual tl::expected<void, Error> write(std::string_view secret) = 0;
  virtual tl::expected<DeleteOutcome, Error> remove() = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual tl::expected<std::unique_ptr<KeychainEntry>, Error> open(std::string_view service,
                                                                   std::string_view account) = 0;
};

// The Secret Service on the session bus, set up once per process on first
// use; without a session bus or service every open fails.
std::shared_ptr<Keychain> system_keychain();

}  // namespace korvex_cli::config
