/*
 * Builds node paths by copying and renders them to text. Display text and placement keys share one
 * walk over the segments and differ only in whether keys pass through the escaping step.
 */
#include "korvex_adapters/path.hpp"

#include <fmt/format.h>

namespace korvex_adapters {

NodePath NodePath::push_key(std::string key) const {
  NodePath p = *this;
  p.segments_.emplace_back(std::move(key));
  return p;
}

NodePath NodePath::push_index(std::uint64_t i) const {
  NodePath p = *this;
  p.segments_.emplace_back(i);
  return p;
}

namespace {

void write_key(std::string& out, const std::string& key, bool first) {
  if (key.empty()) {
    // Without a marker, a path holding one empty key would render as no text at all.
    out += "\\_";
    return;
  }
  if (first && key.front() == '<') out.push_back('\\');
  for (char c : key) {
    if (c == '\\' || c == '.' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
}

std::string render(const NodePath& path, bool escaped) {
  if (path.is_root()) return "<root>";
  std::string out;
  bool first = true;
  for (const PathSeg& seg : path.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!first) out.push_back('.');
      if (escaped)
        write_key(out, *key, first);
      else
        out += *key;
    } else {
      fmt::format_to(std::back_inserter(out), "[{}]", std::get<std::uint64_t>(seg));
    }
    // Cleared by positions too: in "[0].<x" the key gets its dot, and its "<" needs no escape
    // because it cannot be mistaken for "<root>".
    first = false;
  }
  return out;
}

}  // namespace

std::string to_string(const NodePath& path) { return render(path, false); }

std::string placement_key(const NodePath& path) { return render(path, true); }

}  // namespace korvex_adapters
