/*
 * Reads both document kinds with one set of templates, parameterised by DocShape (member names and
 * targets) and by InputTree or ObsTree (leaf kinds). read_whole wraps read_document, which hands
 * each member to read_member and so to read_node or read_action. In the tree, read_node streams
 * arrays, but loads an object through read_raw and passes it to interpret_object, which calls
 * interpret_node for nested values. The interpret functions return plain strings, and read_node
 * adds the position. One Reader is shared throughout, so each function must consume exactly its
 * own value before returning.
 */
#include "korvex_adapters/spec/document.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using json::Reader;
using json::Token;

tl::unexpected<ReadError> fail(json::Error e, const NodePath& at) {
  return tl::unexpected(ReadError{std::move(e), at});
}

// Byte order of the keys, a repeated key keeping its last value.
void sort_members(json::Object& members) {
  // The sort must be stable, since the pass below takes the last of each run of equal keys as the
  // latest one written. For example, b:1, a:2, b:3 sorts to a:2, b:1, b:3; the run of b ends at
  // b:3, which moves over b:1, and the tail is erased, leaving a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end();) {
    auto last = it;
    while (std::next(last) != members.end() && std::next(last)->key == it->key) ++last;
    // When no duplicate has been dropped so far, out and last are the same element, and the test
    // avoids moving it onto itself.
    if (out != last) *out = std::move(*last);
    ++out;
    it = std::next(last);
  }
  members.erase(out, members.end());
}

// One value whole, objects in byte order of their keys at every depth. A
// syntax error is placed at the key or element where it was met.
tl::expected<json::Value, ReadError> read_raw(Reader& r, const NodePath& at) {
  auto token = r.peek();
  if (!token) return fail(token.error(), at);
  if (*token == Token::Array) {
    if (auto ok = r.begin_array(); !ok) return fail(ok.error(), at);
    json::Array items;
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return fail(more.error(), at);
      if (!*more) break;
      auto item = read_raw(r, at.push_index(i));
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return json::Value(std::move(items));
  }
  if (*token == Token::Object) {
    if (auto ok = r.begin_object(); !ok) return fail(ok.error(), at);
    json::Object members;
    while (true) {
      auto key = r.next_key();
      if (!key) return fail(key.error(), at);
      if (!*key) break;
      auto value = read_raw(r, at.push_key(**key));
      if (!value) return value;
      members.push_back(json::Member{std::move(**key), std::move(*value)});
    }
    // Sorting happens at each level as its object closes, so interpret_object can rely on unique,
    // ordered keys in nested objects as well.
    sort_members(members);
    return json::Value(std::move(members));
  }
  auto v = r.read_value();
  if (!v) return fail(v.error(), at);
  return std::move(*v);
}

// Moves the leaf's entries other than "type" out of `entries`.
json::Object without_type(json::Object entries) {
  std::erase_if(entries, [](const json::Member& m) { return m.key == "type"; });
  return entries;
}

struct InputTree {
  using Leaf = ModelLeaf;
  static constexpr std::string_view name = "model input";

  static Read<Leaf> read_leaf(const std::string& kind, json::Object entries) {
    // Wraps a successfully read record in the leaf variant; map passes an error through unchanged.
    auto as_leaf = [](auto record) { return Leaf(std::move(record)); };
    if (kind == "image") return read_image(without_type(std::move(entries))).map(as_leaf);
    if (kind == "state") return read_state(without_type(std::move(entries))).map(as_leaf);
    if (kind == "text") return read_text(without_type(std::move(entries))).map(as_leaf);
    if (kind == "custom") return read_custom(without_type(std::move(entries))).map(as_leaf);
    // An unrecognised kind is not an error. The whole object is kept, including its "type" entry,
    // which the known kinds have stripped before their readers run.
    return Leaf(UnknownInputLeaf{kind, json::Value(std::move(entries))});
  }
};

struct ObsTree {
  using Leaf = ObsLeaf;
  static constexpr std::string_view name = "observation";

  static Read<Leaf> read_leaf(const std::string& kind, json::Object entries) {
    auto as_leaf = [](auto record) { return Leaf(std::move(record)); };
    if (kind == "image") return read_image_tag(without_type(std::move(entries))).map(as_leaf);
    if (kind == "state") return read_state_tag(without_type(std::move(entries))).map(as_leaf);
    if (kind == "split") return read_split_layout(without_type(std::move(entries))).map(as_leaf);
    if (kind == "text") return read_text_tag(without_type(std::move(entries))).map(as_leaf);
    // The role is copied out before entries is moved into raw. A role that is not a string is no
    // error here: leaf.role stays empty and the value remains in raw.
    UnknownObsLeaf leaf{kind, std::nullopt, {}};
    for (const json::Member& m : entries)
      if (m.key == "role" && m.value.as_string() != nullptr) leaf.role = *m.value.as_string();
    leaf.raw = json::Value(std::move(entries));
    return Leaf(std::move(leaf));
  }
};

template <typename Tree>
using TreeNode = Node<typename Tree::Leaf>;

template <typename Tree>
std::string node_expected() {
  return fmt::format("a {} leaf, a dict of nodes, or a tuple (array) of nodes", Tree::name);
}

// Declared ahead because interpret_object and interpret_node call each other.
template <typename Tree>
Read<TreeNode<Tree>> interpret_node(json::Value v);

// A node object's entries, already in byte order and each key once.
template <typename Tree>
Read<TreeNode<Tree>> interpret_object(json::Object entries) {
  using N = TreeNode<Tree>;
  // The "type" key alone decides between leaf and dict. With a string value the object is a leaf,
  // and any other value is refused, so a dict can't have a child of that name. An object without
  // the key is a dict, and an empty object gives a dict with no children.
  auto type = std::find_if(entries.begin(), entries.end(), [](const json::Member& m) { return m.key == "type"; });
  if (type != entries.end()) {
    const std::string* kind = type->value.as_string();
    if (kind == nullptr)
      return tl::unexpected(fmt::format("the reserved key \"type\" may not name a dict child ({} tree)", Tree::name));
    // A copy is needed because kind points into entries, which the next call moves away and from
    // which without_type erases the "type" member.
    const std::string kind_text = *kind;
    auto leaf = Tree::read_leaf(kind_text, std::move(entries));
    if (!leaf) return tl::unexpected(std::move(leaf.error()));
    return N{std::move(*leaf)};
  }
  typename N::Dict children;
  children.reserve(entries.size());
  for (json::Member& m : entries) {
    auto child = interpret_node<Tree>(std::move(m.value));
    if (!child) return tl::unexpected(std::move(child.error()));
    children.push_back(typename N::Child{std::move(m.key), std::move(*child)});
  }
  return N{std::move(children)};
}

// Works on values already in memory, so it has no position to report. A fault in an array nested
// in a dict therefore surfaces at the outermost enclosing object: with {"a": [5]} as the model
// input, the error for 5 is placed at "input".
template <typename Tree>
Read<TreeNode<Tree>> interpret_node(json::Value v) {
  using N = TreeNode<Tree>;
  if (auto* items = std::get_if<json::Array>(&v.data)) {
    typename N::Tuple elements;
    elements.reserve(items->size());
    for (json::Value& item : *items) {
      auto child = interpret_node<Tree>(std::move(item));
      if (!child) return tl::unexpected(std::move(child.error()));
      elements.push_back(std::move(*child));
    }
    return N{std::move(elements)};
  }
  if (auto* members = std::get_if<json::Object>(&v.data)) return interpret_object<Tree>(std::move(*members));
  return tl::unexpected(json::invalid_type(json::found_text(v), node_expected<Tree>()));
}

// Arrays are followed element by element; a node object is read whole and
// interpreted, its errors reported at its own position.
template <typename Tree>
tl::expected<TreeNode<Tree>, ReadError> read_node(Reader& r, const NodePath& at) {
  using N = TreeNode<Tree>;
  auto token = r.peek();
  if (!token) return fail(token.error(), at);
  if (*token == Token::Array) {
    if (auto ok = r.begin_array(); !ok) return fail(ok.error(), at);
    typename N::Tuple elements;
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return fail(more.error(), at);
      if (!*more) break;
      // The index is added to the path on each step down, so a bad second element of the input
      // array is reported at "input[1]".
      auto child = read_node<Tree>(r, at.push_index(i));
      if (!child) return tl::unexpected(std::move(child.error()));
      elements.push_back(std::move(*child));
    }
    return N{std::move(elements)};
  }
  if (*token == Token::Object) {
    // The object is loaded before it is interpreted because "type" may come after other keys, and
    // until the end is reached a leaf can't be told from a dict. Syntax errors met while loading
    // keep the deeper position that read_raw gave them.
    auto raw = read_raw(r, at);
    if (!raw) return tl::unexpected(std::move(raw.error()));
    // The get can't fail: the token was Object, and for that token read_raw returns either an
    // error or a json::Object.
    auto node = interpret_object<Tree>(std::move(std::get<json::Object>(raw->data)));
    if (!node) return fail(r.error_here(std::move(node.error())), at);
    return std::move(*node);
  }
  return fail(json::invalid_type_error(r, node_expected<Tree>()), at);
}

// The order of keys fixes the member numbers that read_member switches on, so the tree's key must
// stay first and the action's second. The array form uses the same order.
template <typename Doc>
struct DocShape;

template <>
struct DocShape<ModelSpec> {
  using Tree = InputTree;
  static constexpr std::string_view name = "ModelSpec";
  static constexpr std::array<std::string_view, 2> keys{"input", "output"};
  static InputNode& tree(ModelSpec& d) { return d.input; }
  static Action& action(ModelSpec& d) { return d.output; }
};

template <>
struct DocShape<EnvTags> {
  using Tree = ObsTree;
  static constexpr std::string_view name = "EnvTags";
  static constexpr std::array<std::string_view, 2> keys{"observation", "action"};
  static ObsNode& tree(EnvTags& d) { return d.observation; }
  static Action& action(EnvTags& d) { return d.action; }
};

// Member 0 is the tree, member 1 the action layout.
template <typename Doc>
tl::expected<void, ReadError> read_member(Reader& r, std::size_t member, const NodePath& at, Doc& doc) {
  using Shape = DocShape<Doc>;
  if (member == 0) {
    auto tree = read_node<typename Shape::Tree>(r, at);
    if (!tree) return tl::unexpected(std::move(tree.error()));
    Shape::tree(doc) = std::move(*tree);
  } else {
    auto action = read_action(r, at);
    if (!action) return tl::unexpected(std::move(action.error()));
    Shape::action(doc) = std::move(*action);
  }
  return {};
}

// In the array form the path holds an index, in the object form the member's name, so the same
// fault in the tree is placed under element 0 or under "input" or "observation".
template <typename Doc>
tl::expected<Doc, ReadError> read_document(Reader& r) {
  using Shape = DocShape<Doc>;
  const NodePath root;
  Doc doc;
  auto token = r.peek();
  if (!token) return fail(token.error(), root);
  if (*token == Token::Array) {
    if (auto ok = r.begin_array(); !ok) return fail(ok.error(), root);
    for (std::size_t i = 0; i < Shape::keys.size(); ++i) {
      auto more = r.next_element();
      if (!more) return fail(more.error(), root);
      // Here i is the number of elements already read, so [tree] alone reports a length of 1.
      if (!*more)
        return fail(r.error_here(json::invalid_length(i, json::struct_with_elements(Shape::name, Shape::keys.size()))),
                    root);
      if (auto ok = read_member(r, i, root.push_index(i), doc); !ok) return tl::unexpected(std::move(ok.error()));
    }
    // The end of the array must be asked for explicitly: it both rejects a third element and takes
    // the reader past the array.
    auto more = r.next_element();
    if (!more) return fail(more.error(), root);
    if (*more) return fail(r.error_here("trailing characters"), root);
    return doc;
  }
  if (*token != Token::Object) return fail(json::invalid_type_error(r, fmt::format("struct {}", Shape::name)), root);
  if (auto ok = r.begin_object(); !ok) return fail(ok.error(), root);
  std::array<bool, 2> seen{};
  while (true) {
    auto key = r.next_key();
    if (!key) return fail(key.error(), root);
    if (!*key) break;
    const std::string& k = **key;
    auto it = std::find(Shape::keys.begin(), Shape::keys.end(), k);
    if (it == Shape::keys.end()) return fail(r.error_here(json::unknown_field(k, Shape::keys)), root);
    const auto member = static_cast<std::size_t>(it - Shape::keys.begin());
    // Checked before the value is read. This differs from objects inside the tree, where
    // sort_members quietly keeps the last value.
    if (seen[member]) return fail(r.error_here(json::duplicate_field(k)), root);
    seen[member] = true;
    if (auto ok = read_member(r, member, root.push_key(k), doc); !ok) return tl::unexpected(std::move(ok.error()));
  }
  // Runs in key order, so an empty object reports the tree's member as missing first.
  for (std::size_t i = 0; i < Shape::keys.size(); ++i)
    if (!seen[i]) return fail(r.error_here(json::missing_field(Shape::keys[i])), root);
  return doc;
}

template <typename Doc>
tl::expected<Doc, ReadError> read_whole(std::string_view text) {
  Reader r(text);
  auto doc = read_document<Doc>(r);
  if (!doc) return doc;
  // Needed because read_document stops at the end of its own value; the overloads taking a Reader
  // skip this step and leave the rest of the text to their caller.
  if (auto ok = r.finish(); !ok) return fail(ok.error(), NodePath());
  return doc;
}

}  // namespace

std::string position_text(const NodePath& path) { return path.is_root() ? "." : to_string(path); }

tl::expected<ModelSpec, ReadError> read_model_spec(Reader& reader) { return read_document<ModelSpec>(reader); }
tl::expected<EnvTags, ReadError> read_env_tags(Reader& reader) { return read_document<EnvTags>(reader); }
tl::expected<ModelSpec, ReadError> read_model_spec(std::string_view text) { return read_whole<ModelSpec>(text); }
tl::expected<EnvTags, ReadError> read_env_tags(std::string_view text) { return read_whole<EnvTags>(text); }

}  // namespace korvex_adapters::spec
