/*
 * Converts a Config to TOML text and back, and moves that text to and from the file named by
 * config_path. Saving renders the whole document in memory before write_private is called; loading
 * reads the bytes, checks their encoding and then parses them into records. The conversion helpers
 * report failures as plain strings, which load and save wrap in an Error with context saying which
 * step failed. Since parsing keeps only known keys and saving writes the full document anew, a
 * load followed by a save drops comments and unknown keys from the file.
 */
#include "korvex_cli/config/config.hpp"


#include <fmt/format.h>

// Must come before the toml++ include: with exceptions off, toml::parse returns a result that can
// be tested and asked for its error, which parse_toml relies on.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "korvex_base/text.hpp"
#include "korvex_cli/config/internal/read_file.hpp"
#include "korvex_cli/config/internal/toml_text.hpp"
#include "korvex_cli/config/paths.hpp"
#include "korvex_cli/config/write_private.hpp"

namespace korvex_cli::config {

using korvex_base::escaped_in_place;
using internal::append_toml_key;
using internal::append_toml_string;

namespace {

// Only the value is escaped; the key is written as is, so callers must pass a valid bare TOML key.
void append_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  append_toml_string(out, value);
  out += '\n';
}

// A blank line goes before each header except one that opens the document. The name goes through
// append_toml_key because a raw name such as a.b would read as two nested keys.
void begin_table(std::string& out, std::string_view profile, bool identity) {
  if (!out.empty()) out += '\n';
  out += "[profiles.";
  append_toml_key(out, profile);
  if (identity) out += ".identity";
  out += "]\n";
}

// Every text that goes into the file, checked before anything is written.
tl::expected<void, std::string> check_utf8(const Config& config) {
  // Stops at the first bad text. The message tells the kind of value but not which profile holds
  // it.
  auto check = [](std::string_view what, std::string_view s) -> tl::expected<void, std::string> {
    if (auto ok = korvex_base::validate_utf8(s); !ok) {
      return tl::unexpected(fmt::format("{} is not valid UTF-8: {}", what, korvex_base::to_string(ok.error())));
    }
    return {};
  };
  if (config.default_profile) {
    if (auto r = check("default profile", *config.default_profile); !r) return r;
  }
  for (const auto& [name, p] : config.profiles) {
    if (auto r = check("profile name", name); !r) return r;
    // These point at optionals, so `*v` tests for presence and `**v` is the text itself.
    for (const auto* v : {&p.platform_url, &p.registry_host}) {
      if (*v) {
        if (auto r = check("profile value", **v); !r) return r;
      }
    }
    if (p.identity) {
      const Identity& id = *p.identity;
      for (const std::string* s : {&id.user_id, &id.email, &id.first_name, &id.last_name, &id.organization_id,
                                   &id.organization_name}) {
        if (auto r = check("identity value", *s); !r) return r;
      }
    }
  }
  return {};
}

// `key` is the full dotted path shown to the user, and the position comes from the parsed node.
// The type names come from toml++'s impl namespace, so a library upgrade may break this line.
std::string type_error(std::string_view key, std::string_view expected, const toml::node& node) {
  const auto& src = node.source().begin;
  return fmt::format("invalid type for `{}`: expected {}, found {} at line {} column {}", key, expected,
                     toml::impl::node_type_friendly_names[static_cast<std::size_t>(node.type())], src.line,
                     src.column);
}

// Separates three cases: a missing key gives an empty optional, a string gives a copy of its text,
// and any other type is an error. Nothing is coerced, so `platform_url = 5` fails. `path` serves
// only the error message; the lookup uses `key`.
tl::expected<std::optional<std::string>, std::string> optional_string(const toml::table& table, std::string_view key,
                                                                      std::string_view path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>();
  if (const auto* s = node->as_string()) return std::optional<std::string>(s->get());
  return tl::unexpected(type_error(path, "a string", *node));
}

// Missing keys leave their fields as empty strings, so an empty identity table still yields an
// Identity, and the next save writes all its fields as empty strings.
tl::expected<Identity, std::string> read_identity(const toml::table& table, const std::string& path) {
  Identity id;
  struct Field {
    std::string_view key;
    std::string* out;
  };
  // Each entry points into the local `id`, so the table must not outlive this call.
  const Field fields[] = {{"user_id", &id.user_id},
                          {"email", &id.email},
                          {"first_name", &id.first_name},
                          {"last_name", &id.last_name},
                          {"organization_id", &id.organization_id},
                          {"organization_name", &id.organization_name}};
  for (const Field& f : fields) {
    auto v = optional_string(table, f.key, fmt::format("{}.{}", path, f.key));
    if (!v) return tl::unexpected(v.error());
    if (*v) *f.out = std::move(**v);
  }
  return id;
}

tl::expected<Profile, std::string> read_profile(const toml::table& table, const std::string& path) {
  Profile p;
  auto platform = optional_string(table, "platform_url", path + ".platform_url");
  if (!platform) return tl::unexpected(platform.error());
  p.platform_url = std::move(*platform);
  auto registry = optional_string(table, "registry_host", path + ".registry_host");
  if (!registry) return tl::unexpected(registry.error());
  p.registry_host = std::move(*registry);
  // Without the key, `identity` stays unset, which differs from a table with nothing in it.
  if (const toml::node* node = table.get("identity")) {
    const auto* t = node->as_table();
    if (t == nullptr) return tl::unexpected(type_error(path + ".identity", "a table", *node));
    auto id = read_identity(*t, path + ".identity");
    if (!id) return tl::unexpected(id.error());
    p.identity = std::move(*id);
  }
  return p;
}

}  // namespace

tl::expected<std::string, std::string> render_toml(const Config& config) {
  // Runs before any output is built, so the append helpers only see valid UTF-8.
  if (auto ok = check_utf8(config); !ok) return tl::unexpected(ok.error());
  std::string out;
  // Has to precede every table header, because TOML assigns a key to the last header above it.
  if (config.default_profile) append_line(out, "default_profile", *config.default_profile);
  if (config.profiles.empty()) {
    if (!out.empty()) out += '\n';
    out += "[profiles]\n";
    return out;
  }
  for (const auto& [name, p] : config.profiles) {
    bool has_values = p.platform_url.has_value() || p.registry_host.has_value();
    // The plain header is skipped only when an identity is the profile's sole content, since
    // `[profiles.x.identity]` already creates x. A profile with neither values nor identity still
    // gets its header; otherwise its name would be lost on the next load.
    if (has_values || !p.identity) {
      begin_table(out, name, false);
      if (p.platform_url) append_line(out, "platform_url", *p.platform_url);
      if (p.registry_host) append_line(out, "registry_host", *p.registry_host);
    }
    // Written after the profile's own values: a platform_url placed below this header would become
    // part of the identity.
    if (p.identity) {
      begin_table(out, name, true);
      const Identity& id = *p.identity;
      append_line(out, "user_id", id.user_id);
      append_line(out, "email", id.email);
      append_line(out, "first_name", id.first_name);
      append_line(out, "last_name", id.last_name);
      append_line(out, "organization_id", id.organization_id);
      append_line(out, "organization_name", id.organization_name);
    }
  }
  return out;
}

tl::expected<Config, std::string> parse_toml(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return tl::unexpected(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                      e.source().begin.column));
  }
  const toml::table& root = parsed.table();
  Config config;
  auto def = optional_string(root, "default_profile", "default_profile");
  if (!def) return tl::unexpected(def.error());
  config.default_profile = std::move(*def);
  // A document without `profiles` is valid and leaves the map empty.
  if (const toml::node* node = root.get("profiles")) {
    const auto* profiles = node->as_table();
    if (profiles == nullptr) return tl::unexpected(type_error("profiles", "a table", *node));
    for (const auto& [key, value] : *profiles) {
      std::string name(key.str());
      // The escaped name is for error messages only; the map key below is the name as parsed.
      std::string path = fmt::format("profiles.{}", escaped_in_place(name));
      const auto* t = value.as_table();
      if (t == nullptr) return tl::unexpected(type_error(path, "a table", value));
      auto p = read_profile(*t, path);
      if (!p) return tl::unexpected(p.error());
      config.profiles.insert_or_assign(std::move(name), std::move(*p));
    }
  }
  return config;
}

tl::expected<Config, Error> Config::load() {
  auto path = config_path();
  if (!path) return tl::unexpected(path.error());
  // Shared by the failures that happen before parsing, so they read as "reading config" and not
  // "parsing config".
  auto reading = [&](Error e) {
    return tl::unexpected(std::move(e).context(fmt::format("reading config {}", escaped_in_place(path->string()))));
  };

  auto bytes = internal::read_file(*path);
  if (!bytes) return reading(Error::os(bytes.error()));
  // The outer result carries an OS error, while the inner optional is empty when there is no file.
  // An existing but empty file goes on to the parser and also ends as an empty Config.
  if (!*bytes) return Config{};
  const std::string& text = **bytes;
  if (!korvex_base::is_utf8(text)) return reading(Error("stream did not contain valid UTF-8"));

  auto config = parse_toml(text);
  if (!config) {
    return tl::unexpected(Error(config.error()).context(fmt::format("parsing config {}",
                                                                    escaped_in_place(path->string()))));
  }
  // The parse result has a string as its error type and load returns an Error, so the Config is
  // moved out and wrapped anew.
  return std::move(*config);
}

tl::expected<void, Error> Config::save(const Config& config) {
  auto path = config_path();
  if (!path) return tl::unexpected(path.error());
  // Rendering comes first so that a text that cannot be serialized fails before write_private is
  // called, leaving the existing file untouched.
  auto text = render_toml(config);
  if (!text) return tl::unexpected(Error(text.error()).context("serializing config"));
  if (auto w = write_private(*path, *text); !w) {
    return tl::unexpected(std::move(w.error()).context(fmt::format("writing config {}",
                                                                   escaped_in_place(path->string()))));
  }
  return {};
}

// Does not check that the result exists in `profiles`, so callers must handle a missing entry.
// With no explicit name and a default of "work" it returns "work"; an explicit empty string is
// returned unchanged and does not fall through to the default.
std::string Config::profile_name(const Config& config, const std::optional<std::string>& explicit_name) {
  if (explicit_name) return *explicit_name;
  if (config.default_profile) return *config.default_profile;
  return "default";
}

}  // namespace korvex_cli::config
