// The trees of the adapter documents: the model's input tree and the
// environment's observation tree. A node is a leaf, a dict of children in
// byte order of their keys, or a tuple; a leaf of a kind this core does not
// know is kept whole.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/custom_leaf.hpp"
#include "korvex_adapters/spec/image.hpp"
#include "korvex_adapters/spec/split_layout.hpp"
#include "korvex_adapters/spec/state.hpp"
#include "korvex_adapters/spec/tags.hpp"
#include "korvex_adapters/spec/text_leaf.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// A model input leaf whose "type" names no known kind.
struct UnknownInputLeaf {
  std::string kind;
  korvex_base::json::Value raw;  // the whole leaf object, "type" included, keys in byte order

  friend bool operator==(const UnknownInputLeaf&, const UnknownInputLeaf&) = default;
};

// An observation leaf whose "type" names no known kind.
struct UnknownObsLeaf {
  std::string kind;
  std::optional<std::string> role;  // the "role" entry when it is a string
  korvex_base::json::Value raw;

  friend bool operator==(const UnknownObsLeaf&, const UnknownObsLeaf&) = default;
};

using ModelLeaf = std::variant<Image, State, Text, Custom, UnknownInputLeaf>;
using ObsLeaf = std::variant<ImageTag, StateTag, SplitLayout, TextTag, UnknownObsLeaf>;

template <typename Leaf>
struct Node {
  struct Child;
  using Dict = std::vector<Child>;  // ascending byte order of the keys, each key once
  using Tuple = std::vector<Node>;

  std::variant<Leaf, Dict, Tuple> shape;

  const Leaf* leaf() const { return std::get_if<Leaf>(&shape); }
  const Dict* dict() const { return std::get_if<Dict>(&shape); }
  const Tuple* tuple() const { return std::get_if<Tuple>(&shape); }

  friend bool operator==(const Node&, const Node&) = default;
};

template <typename Leaf>
struct Node<Leaf>::Child {
  std::string key;
  Node node;

  friend bool operator==(const Child&, const Child&) = default;
};

// Depth-first over the leaves under `node`, dict children in key order and
// tuple elements from 0, each with its path; the first failure `visit`
// returns ends the walk and is returned.
template <typename Leaf, typename Visit>
auto walk_leaves(const Node<Leaf>& node, const NodePath& path, Visit&& visit)
    -> decltype(visit(std::declval<const Leaf&>(), path)) {
  if (const Leaf* leaf = node.leaf()) return visit(*leaf, path);
  if (const auto* dict = node.dict()) {
    for (const auto& child : *dict)
      if (auto r = walk_leaves(child.node, path.push_key(child.key), visit); !r) return r;
  } else {
    const auto& tuple = *node.tuple();
    for (std::size_t i = 0; i < tuple.size(); ++i)
      if (auto r = walk_leaves(tuple[i], path.push_index(i), visit); !r) return r;
  }
  return {};
}

using InputNode = Node<ModelLeaf>;
using ObsNode = Node<ObsLeaf>;

}  // namespace korvex_adapters::spec
