/*
 * Wraps a text in single quotes for a shell: it's becomes 'it'"'"'s', three adjoining quoted
 * pieces forming one word.
 */
#include "korvex_sandbox/shell_quote.hpp"

namespace korvex_sandbox {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace korvex_sandbox
