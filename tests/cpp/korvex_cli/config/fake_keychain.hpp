// A keychain held in memory for the client's tests, with switches that make
// opening, writing or deleting fail the way a broken system store would.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "korvex_cli/config/keychain.hpp"

namespace korvex_cli_test {

// Entries handed out by open refer back to this object, so it must outlive them, and changes to
// its switches and items affect entries already open.
class FakeKeychain : public korvex_cli::config::Keychain {
 public:
  struct Item {
    // Kept as raw text and never parsed, so tests can plant malformed secrets.
    std::string secret;
    std::chrono::system_clock::time_point modified;
  };

  std::map<std::string, Item> items;  // by account; the service is checked to be "korvex"
  bool open_fails = false;
  bool write_fails = false;
  bool delete_fails = false;
  int reads = 0;
  // Set once at construction and stamped on each write. It does not advance by itself, so tests
  // place items in time by offsets from it.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  tl::expected<std::unique_ptr<korvex_cli::config::KeychainEntry>, korvex_cli::Error> open(
      std::string_view service, std::string_view account) override {
    if (open_fails || service != "korvex") return tl::unexpected(korvex_cli::Error("no keychain"));
    return std::make_unique<Entry>(*this, std::string(account));
  }

 private:
  class Entry : public korvex_cli::config::KeychainEntry {
   public:
    Entry(FakeKeychain& k, std::string account) : k_(k), account_(std::move(account)) {}
    tl::expected<korvex_cli::config::Secret, korvex_cli::Error> read() override {
      // Counted before the lookup, so reads that find nothing are included.
      ++k_.reads;
      auto it = k_.items.find(account_);
      if (it == k_.items.end()) return tl::unexpected(korvex_cli::Error("no entry"));
      return korvex_cli::config::Secret{it->second.secret, it->second.modified};
    }
    tl::expected<void, korvex_cli::Error> write(std::string_view secret) override {
      if (k_.write_fails) return tl::unexpected(korvex_cli::Error("write refused"));
      k_.items[account_] = Item{std::string(secret), k_.now};
      return {};
    }
    tl::expected<korvex_cli::config::DeleteOutcome, korvex_cli::Error> remove() override {
      // Comes before the lookup, so the failure also hits accounts that have no item.
      if (k_.delete_fails) return tl::unexpected(korvex_cli::Error("keychain locked"));
      // erase returns the number of items removed: 1 gives Deleted, 0 gives Missing.
      return k_.items.erase(account_) ? korvex_cli::config::DeleteOutcome::Deleted
                                      : korvex_cli::config::DeleteOutcome::Missing;
    }

   private:
    FakeKeychain& k_;
    std::string account_;
  };
};

}  // namespace korvex_cli_test
