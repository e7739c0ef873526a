// The trees of the adapter documents: the model's input tree and the
// environment's observation tree. A node is a leaf, a dict of children in
// byte order of their keys, or a tuple; a leaf of a kind this core does not
// know is kept whole.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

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

using InputNode = Node<ModelLeaf>;
using ObsNode = Node<ObsLeaf>;

}  // namespace korvex_adapters::spec
