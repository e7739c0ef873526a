// The path of one node of a spec tree or observation payload, from the root
// down: dict keys and tuple positions. Displayed "<root>" when empty, else
// keys joined by "." and positions as "[i]" ("a.b[2]", "[0].x").
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvex_adapters {

// A dict child's key, or a tuple element's position counted from 0.
using PathSeg = std::variant<std::string, std::uint64_t>;

class NodePath {
 public:
  NodePath() = default;  // the root
  static NodePath root() { return {}; }

  // New paths one level down; this path is left unchanged.
  NodePath push_key(std::string key) const;
  NodePath push_index(std::uint64_t i) const;

  const std::vector<PathSeg>& segments() const { return segments_; }
  bool is_root() const { return segments_.empty(); }

  friend bool operator==(const NodePath&, const NodePath&) = default;

 private:
  std::vector<PathSeg> segments_;
};

// Keys are written unquoted and unescaped, so two paths can share a text
// ("a.b" as one key or two; a key "<root>" and the root).
std::string to_string(const NodePath& path);

// A text that names exactly one path, for indexing per-path state: the
// display text wherever that is unambiguous. Inside keys a backslash, "."
// and "[" get a backslash before them, an empty key is written "\_", and a
// first key starting with "<" gets a backslash before it.
std::string placement_key(const NodePath& path);

}  // namespace korvex_adapters
