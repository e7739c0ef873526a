/*
 * Percent-encodes names and values byte by byte and joins them into a form body.
 */
#include "korvex_cli/helpers/form.hpp"

namespace korvex_cli::helpers {

void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so that a byte above 0x7F shifts to an index from 8 to 15, not a negative one.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string encode_form(std::span<const FormField> fields) {
  std::string out;
  for (const FormField& f : fields) {
    // An absent value drops the pair, while an empty one still gives "name=".
    if (!f.value) continue;
    if (!out.empty()) out += '&';
    append_form_component(out, f.name);
    out += '=';
    append_form_component(out, *f.value);
  }
  return out;
}

}  // namespace korvex_cli::helpers
