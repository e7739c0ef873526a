// TOML strings and keys as config.toml writes them: basic strings with the
// escapes TOML requires, keys bare where TOML allows and quoted otherwise.
#pragma once

#include <string>
#include <string_view>

namespace korvex_cli::config::internal {

// Appends `s` (valid UTF-8) as a TOML basic string.
void append_toml_string(std::string& out, std::string_view s);

// Appends `s` as a TOML key: bare when it is non-empty and only A-Z a-z 0-9 _ -.
void append_toml_key(std::string& out, std::string_view s);

}  // namespace korvex_cli::config::internal
