#include "korvex_cli/config/internal/toml_text.hpp"

#include "korvex_base/json/writer.hpp"

namespace korvex_cli::config::internal {

void append_toml_string(std::string& out, std::string_view s) {
  // JSON's escapes are all valid in a TOML basic string; TOML also forbids a raw DEL.
  std::string json;
  korvex_base::json::write_string(json, s);
  for (char c : json) {
    if (c == '\x7f') {
      out += "\\u007F";
    } else {
      out += c;
    }
  }
}

void append_toml_key(std::string& out, std::string_view s) {
  bool bare = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += s;
  } else {
    append_toml_string(out, s);
  }
}

}  // namespace korvex_cli::config::internal
