// The Secret Service behind the Keychain interface. Items carry the
// attributes "service" and "account"; the schema name is not matched so
// entries written by other tools under the same attributes are found too.
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "korvex_cli/config/keychain.hpp"

namespace korvex_cli::config {
namespace {

const SecretSchema kSchema = {
    "org.korvex.Credentials",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

Error take_error(GError* error, const char* fallback) {
  Error e(error != nullptr && error->message != nullptr ? error->message : fallback);
  if (error != nullptr) g_error_free(error);
  return e;
}

// Without a session bus address glib would try to launch a bus, which can
// hang or pop up a prompt on a headless machine; treat that as no keychain.
bool session_bus_reachable() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr != nullptr && addr[0] != '\0') return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
    std::string bus = std::string(runtime) + "/bus";
    return ::access(bus.c_str(), F_OK) == 0;
  }
  return false;
}

class SecretServiceEntry final : public KeychainEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string svc, std::string account)
      : service_(service), svc_(std::move(svc)), account_(std::move(account)) {}

  tl::expected<Secret, Error> read() override {
    GHashTable* attrs = attributes();
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service_, &kSchema, attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) return tl::unexpected(take_error(error, "keychain search failed"));
    if (items == nullptr) return tl::unexpected(Error("no matching entry found in secure storage"));
    auto* item = static_cast<SecretItem*>(items->data);
    tl::expected<Secret, Error> out = tl::unexpected(Error("the keychain entry holds no readable secret"));
    if (SecretValue* value = secret_item_get_secret(item)) {
      if (const gchar* text = secret_value_get_text(value)) {
        Secret s;
        s.text = text;
        guint64 modified = secret_item_get_modified(item);
        if (modified > 0) {
          s.modified = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(
              modified > static_cast<guint64>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(modified))));
        }
        out = std::move(s);
      }
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  tl::expected<void, Error> write(std::string_view secret) override {
    std::string label = "korvex credentials for " + account_;
    std::string text(secret);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                             &error, "service", svc_.c_str(), "account", account_.c_str(), nullptr);
    std::fill(text.begin(), text.end(), '\0');
    if (!ok || error != nullptr) return tl::unexpected(take_error(error, "keychain write failed"));
    return {};
  }

  tl::expected<DeleteOutcome, Error> remove() override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &error, "service", svc_.c_str(), "account",
                                                  account_.c_str(), nullptr);
    if (error != nullptr) return tl::unexpected(take_error(error, "keychain delete failed"));
    return removed ? DeleteOutcome::Deleted : DeleteOutcome::Missing;
  }

 private:
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(svc_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  SecretService* service_;
  std::string svc_;
  std::string account_;
};

class SecretServiceKeychain final : public Keychain {
 public:
  tl::expected<std::unique_ptr<KeychainEntry>, Error> open(std::string_view service,
                                                           std::string_view account) override {
    std::call_once(once_, [this] { setup(); });
    if (service_ == nullptr) return tl::unexpected(Error(setup_error_));
    // Attribute values travel as C strings: an embedded NUL would name another entry.
    if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
      return tl::unexpected(Error("a keychain entry name cannot hold a NUL character"));
    }
    return std::make_unique<SecretServiceEntry>(service_, std::string(service), std::string(account));
  }

 private:
  void setup() {
    if (!session_bus_reachable()) {
      setup_error_ = "no D-Bus session bus for the Secret Service";
      return;
    }
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service_ == nullptr || error != nullptr) {
      setup_error_ = take_error(error, "the Secret Service is not available").outermost();
      if (service_ != nullptr) g_object_unref(service_);
      service_ = nullptr;
    }
  }

  std::once_flag once_;
  SecretService* service_ = nullptr;  // kept for the life of the process
  std::string setup_error_;
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static std::shared_ptr<Keychain> keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

}  // namespace korvex_cli::config
