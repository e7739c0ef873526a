// The session tokens of one profile and their two JSON forms: the compact
// keychain secret and the indented credentials.json that maps profile names
// to token pairs.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"

namespace korvex_cli::config {

struct Credentials {
  std::string access_token;
  std::string refresh_token;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

using CredentialsMap = std::map<std::string, Credentials, std::less<>>;

// {"access_token":"…","refresh_token":"…"} with no white space.
std::string to_compact_json(const Credentials& c);

// An object with both members as strings (others ignored, a repeated member
// an error) or an array of exactly two strings; nothing may follow it.
tl::expected<Credentials, korvex_base::json::Error> parse_credentials(std::string_view text);

// The file form: members sorted by name bytes, two blanks per level, no line
// feed after the final brace.
std::string to_credentials_file(const CredentialsMap& map);

// One object of profile name -> Credentials; a repeated profile keeps its last value.
tl::expected<CredentialsMap, korvex_base::json::Error> parse_credentials_file(std::string_view text);

}  // namespace korvex_cli::config
