/*
 * Builds a nested payload from separate placements. NodeBuilder creates the root to suit the first
 * path, and insert_at walks down from it, adding a container wherever one is absent. Existing
 * containers are kept, so inputs that share a prefix end up side by side, but a path that needs a
 * list where a map already stands, or the reverse, fails.
 */
#include "korvex_base/text.hpp"
#include "korvex_adapters/apply/node_builder.hpp"

#include <fmt/format.h>

namespace korvex_adapters::apply {

using korvex_base::escaped_in_place;

namespace {

// The empty container a path segment needs to be placed into.
Value container_for(const PathSeg& next) {
  if (std::holds_alternative<std::uint64_t>(next)) return Value::list({});
  return Value::map({});
}

}  // namespace

tl::expected<void, std::string> insert_at(Value& node, std::span<const PathSeg> path, Value value) {
  Value* slot = &node;
  // Iterative descent: each level moves one segment down the path.
  while (!path.empty()) {
    const PathSeg& seg = path.front();
    const auto rest = path.subspan(1);
    if (const auto* index = std::get_if<std::uint64_t>(&seg)) {
      auto* list = std::get_if<ValueList>(&slot->value);
      if (list == nullptr)
        return tl::unexpected(fmt::format("payload placement conflict: expected a List to place index [{}]", *index));
      if (*index >= list->size()) {
        if (*index >= list->max_size() - 1) return tl::unexpected(std::string("payload placement index is too large"));
        // With one element and index 3, slots 1 and 2 become empty maps and push_back adds slot 3.
        // A later path can put keys into such a filler, but an index through it is a conflict.
        list->resize(*index, Value::map({}));
        list->push_back(rest.empty() ? Value::map({}) : container_for(rest.front()));
      }
      // Taken only after the list has grown, since growth may move its elements.
      slot = &(*list)[*index];
    } else {
      const auto& key = std::get<std::string>(seg);
      auto* map = std::get_if<ValueMap>(&slot->value);
      if (map == nullptr)
        return tl::unexpected(fmt::format("payload placement conflict: expected a Map to place key '{}'",
                                          escaped_in_place(key)));
      auto it = map->find(key);
      if (it == map->end())
        it = map->emplace(key, rest.empty() ? Value::map({}) : container_for(rest.front())).first;
      slot = &it->second;
    }
    path = rest;
  }
  *slot = std::move(value);
  return {};
}

tl::expected<void, std::string> NodeBuilder::place(std::span<const PathSeg> path, Value value) {
  if (path.empty()) {
    // A keyed or indexed placement fills root_ as well, so the empty path also fails after one of
    // those.
    if (root_) return tl::unexpected(std::string("two model inputs both target the root payload placement"));
    root_ = std::move(value);
    return {};
  }
  if (!root_) root_ = container_for(path.front());
  return insert_at(*root_, path, std::move(value));
}

Value NodeBuilder::finish() && {
  if (!root_) return Value::map({});
  return std::move(*root_);
}

}  // namespace korvex_adapters::apply
