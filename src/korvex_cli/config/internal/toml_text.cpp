#include "korvex_cli/config/internal/toml_text.hpp"

#include <fmt/format.h>

namespace korvex_cli::config::internal {

void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML forbids raw control characters, DEL included, in basic strings.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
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
