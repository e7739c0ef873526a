// The Secret Service behind the Keychain interface. Items carry the
// attributes "service" and "account"; the schema name is not matched so
// entries written by other tools under the same attributes are found too.
//
// libsecret, and GLib with it, is loaded when the keychain is first opened,
// not when the program or the Python extension is: a machine without them
// (a slim container image, say) still runs everything else, and its
// keychain opens fail, so credentials go to the file store.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "korvex_cli/config/keychain.hpp"

namespace korvex_cli::config {
namespace {

// The libsecret and GLib functions used here, resolved from the loaded
// library (GLib's through libsecret's own dependencies).
struct SecretApi {
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_search_sync) service_search_sync;
  decltype(&::secret_item_get_secret) item_get_secret;
  decltype(&::secret_item_get_modified) item_get_modified;
  decltype(&::secret_value_get_text) value_get_text;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::secret_password_storev_sync) password_storev_sync;
  decltype(&::secret_password_clearv_sync) password_clearv_sync;
  decltype(&::g_error_free) error_free;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_hash_table_new) hash_table_new;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
};

constexpr const char* kLibsecret = "libsecret-1.so.0";

// Loads the library and every function, or says why it cannot. The library
// stays loaded for the life of the process, as the service object does.
tl::expected<SecretApi, std::string> load_secret_api() {
  void* lib = ::dlopen(kLibsecret, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return tl::unexpected(std::string("the Secret Service library is not available: ") +
                          (why != nullptr ? why : kLibsecret));
  }
  SecretApi api{};
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  resolve(api.service_get_sync, "secret_service_get_sync");
  resolve(api.service_search_sync, "secret_service_search_sync");
  resolve(api.item_get_secret, "secret_item_get_secret");
  resolve(api.item_get_modified, "secret_item_get_modified");
  resolve(api.value_get_text, "secret_value_get_text");
  resolve(api.value_unref, "secret_value_unref");
  resolve(api.password_storev_sync, "secret_password_storev_sync");
  resolve(api.password_clearv_sync, "secret_password_clearv_sync");
  resolve(api.error_free, "g_error_free");
  resolve(api.list_free_full, "g_list_free_full");
  resolve(api.object_unref, "g_object_unref");
  resolve(api.hash_table_new, "g_hash_table_new");
  resolve(api.hash_table_insert, "g_hash_table_insert");
  resolve(api.hash_table_unref, "g_hash_table_unref");
  resolve(api.str_hash, "g_str_hash");
  resolve(api.str_equal, "g_str_equal");
  if (!missing.empty()) {
    ::dlclose(lib);
    return tl::unexpected(std::string("the Secret Service library lacks ") + missing);
  }
  return api;
}

const SecretSchema kSchema = {
    "org.korvex.Credentials",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

Error take_error(const SecretApi& api, GError* error, const char* fallback) {
  Error e(error != nullptr && error->message != nullptr ? error->message : fallback);
  if (error != nullptr) api.error_free(error);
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
  SecretServiceEntry(const SecretApi& api, SecretService* service, std::string svc, std::string account)
      : api_(api), service_(service), svc_(std::move(svc)), account_(std::move(account)) {}

  tl::expected<Secret, Error> read() override {
    GHashTable* attrs = attributes();
    GError* error = nullptr;
    GList* items = api_.service_search_sync(
        service_, &kSchema, attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    api_.hash_table_unref(attrs);
    if (error != nullptr) return tl::unexpected(take_error(api_, error, "keychain search failed"));
    if (items == nullptr) return tl::unexpected(Error("no matching entry found in secure storage"));
    auto* item = static_cast<SecretItem*>(items->data);
    tl::expected<Secret, Error> out = tl::unexpected(Error("the keychain entry holds no readable secret"));
    if (SecretValue* value = api_.item_get_secret(item)) {
      if (const gchar* text = api_.value_get_text(value)) {
        Secret s;
        s.text = text;
        guint64 modified = api_.item_get_modified(item);
        if (modified > 0) {
          s.modified = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(
              modified > static_cast<guint64>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(modified))));
        }
        out = std::move(s);
      }
      api_.value_unref(value);
    }
    api_.list_free_full(items, api_.object_unref);
    return out;
  }

  tl::expected<void, Error> write(std::string_view secret) override {
    std::string label = "korvex credentials for " + account_;
    std::string text(secret);
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    gboolean ok = api_.password_storev_sync(&kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                            nullptr, &error);
    api_.hash_table_unref(attrs);
    std::fill(text.begin(), text.end(), '\0');
    if (!ok || error != nullptr) return tl::unexpected(take_error(api_, error, "keychain write failed"));
    return {};
  }

  tl::expected<DeleteOutcome, Error> remove() override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    gboolean removed = api_.password_clearv_sync(&kSchema, attrs, nullptr, &error);
    api_.hash_table_unref(attrs);
    if (error != nullptr) return tl::unexpected(take_error(api_, error, "keychain delete failed"));
    return removed ? DeleteOutcome::Deleted : DeleteOutcome::Missing;
  }

 private:
  GHashTable* attributes() const {
    GHashTable* attrs = api_.hash_table_new(api_.str_hash, api_.str_equal);
    api_.hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(svc_.c_str()));
    api_.hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  const SecretApi& api_;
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
    return std::make_unique<SecretServiceEntry>(api_, service_, std::string(service), std::string(account));
  }

 private:
  void setup() {
    if (!session_bus_reachable()) {
      setup_error_ = "no D-Bus session bus for the Secret Service";
      return;
    }
    auto api = load_secret_api();
    if (!api) {
      setup_error_ = std::move(api.error());
      return;
    }
    api_ = *api;
    GError* error = nullptr;
    service_ = api_.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service_ == nullptr || error != nullptr) {
      setup_error_ = take_error(api_, error, "the Secret Service is not available").outermost();
      if (service_ != nullptr) api_.object_unref(service_);
      service_ = nullptr;
    }
  }

  std::once_flag once_;
  SecretApi api_{};
  SecretService* service_ = nullptr;  // kept for the life of the process
  std::string setup_error_;
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static std::shared_ptr<Keychain> keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

}  // namespace korvex_cli::config
