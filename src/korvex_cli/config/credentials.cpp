/*
 * Converts session tokens to and from JSON. Writing goes through one tree builder, which is then
 * rendered compactly for a single token pair or indented for the map of profiles. Reading is a
 * single pass over a pull reader: both public parsers share one routine that consumes exactly one
 * credentials value, and each calls finish itself once its outermost value is done. Every reader
 * step can fail, and the first error is returned at once, so no partly filled result leaves the
 * parsers.
 */
#include "korvex_cli/config/credentials.hpp"

#include <optional>

#include "korvex_base/json/reader.hpp"
#include "korvex_base/json/record.hpp"
#include "korvex_base/json/value.hpp"
#include "korvex_base/json/writer.hpp"

namespace korvex_cli::config {
namespace json = korvex_base::json;

namespace {

constexpr std::string_view kExpected = "struct Credentials";

json::Value to_value(const Credentials& c) {
  return json::Value(json::Object{{"access_token", json::Value(c.access_token)},
                                  {"refresh_token", json::Value(c.refresh_token)}});
}

// Peeks before reading so that a value of another type, such as null or a number, is reported as
// an invalid type that names the expected string.
tl::expected<std::string, json::Error> read_token(json::Reader& r) {
  auto token = r.peek();
  if (!token) return tl::unexpected(token.error());
  if (*token != json::Token::String) return tl::unexpected(json::invalid_type_error(r, "a string"));
  return r.read_string();
}

// Leaves the reader just behind the value, which lets the same code serve a whole document and a
// member of the profile map.
tl::expected<Credentials, json::Error> read_credentials(json::Reader& r) {
  auto token = r.peek();
  if (!token) return tl::unexpected(token.error());
  if (*token == json::Token::Array) {
    if (auto b = r.begin_array(); !b) return tl::unexpected(b.error());
    std::string parts[2];
    std::size_t count = 0;
    for (;;) {
      auto more = r.next_element();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      // Reached when a third element exists, before it is read. For ["a","b","c"] count is 2 here,
      // and the reported length is 3 however many more follow.
      if (count == 2) return tl::unexpected(r.error_here(json::invalid_length(3, "fewer elements in array")));
      auto s = read_token(r);
      if (!s) return tl::unexpected(s.error());
      parts[count++] = std::move(*s);
    }
    // With ["a"] the loop ends at count 1, and that is the length the error carries.
    if (count < 2) {
      return tl::unexpected(r.error_here(json::invalid_length(count, json::struct_with_elements("Credentials", 2))));
    }
    return Credentials{std::move(parts[0]), std::move(parts[1])};
  }
  if (*token != json::Token::Object) return tl::unexpected(json::invalid_type_error(r, kExpected));
  if (auto b = r.begin_object(json::DuplicateKeys::Error); !b) return tl::unexpected(b.error());
  std::optional<std::string> access;
  std::optional<std::string> refresh;
  for (;;) {
    auto key = r.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    std::optional<std::string>* slot = nullptr;
    if (**key == "access_token") slot = &access;
    if (**key == "refresh_token") slot = &refresh;
    // An unknown member's value has to be consumed, or the next next_key call would not start at a
    // key.
    if (slot == nullptr) {
      if (auto s = r.skip_value(); !s) return tl::unexpected(s.error());
      continue;
    }
    auto s = read_token(r);
    if (!s) return tl::unexpected(s.error());
    *slot = std::move(*s);
  }
  // Presence is what counts: an empty string passes, and {} is reported as lacking access_token
  // because that one is checked first.
  if (!access) return tl::unexpected(r.error_here(json::missing_field("access_token")));
  if (!refresh) return tl::unexpected(r.error_here(json::missing_field("refresh_token")));
  return Credentials{std::move(*access), std::move(*refresh)};
}

}  // namespace

std::string to_compact_json(const Credentials& c) { return json::to_compact(to_value(c)); }

tl::expected<Credentials, json::Error> parse_credentials(std::string_view text) {
  json::Reader r(text);
  auto c = read_credentials(r);
  if (!c) return c;
  if (auto f = r.finish(); !f) return tl::unexpected(f.error());
  return c;
}

std::string to_credentials_file(const CredentialsMap& map) {
  json::Object members;
  members.reserve(map.size());
  for (const auto& [name, c] : map) members.push_back({name, to_value(c)});
  return json::to_indented(json::Value(std::move(members)));
}

tl::expected<CredentialsMap, json::Error> parse_credentials_file(std::string_view text) {
  json::Reader r(text);
  auto token = r.peek();
  if (!token) return tl::unexpected(token.error());
  if (*token != json::Token::Object) return tl::unexpected(json::invalid_type_error(r, "a map"));
  if (auto b = r.begin_object(); !b) return tl::unexpected(b.error());
  CredentialsMap map;
  for (;;) {
    auto key = r.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    auto c = read_credentials(r);
    if (!c) return tl::unexpected(c.error());
    // Overwrites an earlier member of the same name, which is how the last of two equal profile
    // names wins.
    map.insert_or_assign(std::move(**key), std::move(*c));
  }
  if (auto f = r.finish(); !f) return tl::unexpected(f.error());
  return map;
}

}  // namespace korvex_cli::config
