/*
 * Each walk here recurses over a spec and treats whatever is neither Dict nor Tuple as a leaf. The
 * outer functions own the result vector or the leaf iterator, and the recursive ones share it by
 * reference. Position alone ties a leaf to its spec, so a change to the child order in one walk
 * has to be made in the others too.
 */
#include "korvex_spaces/leaf_walk.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_spaces {

namespace {

// Returning tl::unexpected lets one helper serve walks whose success types differ.
tl::unexpected<SpaceError> walk_error(std::string message) {
  return tl::unexpected(SpaceError::invalid(std::string(kRootPath), std::move(message)));
}

}  // namespace

// The pointers refer into `spec`, so it has to outlive `out` and stay unmodified. A spec that is
// itself a leaf gives one entry.
void collect_specs(const SpaceSpec& spec, std::vector<const SpaceSpec*>& out) {
  if (const DictSpec* d = spec.as_dict()) {
    for (const SpaceSpec& child : d->spaces) collect_specs(child, out);
  } else if (const TupleSpec* t = spec.as_tuple()) {
    for (const SpaceSpec& child : t->spaces) collect_specs(child, out);
  } else {
    out.push_back(&spec);
  }
}

std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec) {
  std::vector<const SpaceSpec*> out;
  collect_specs(spec, out);
  return out;
}

// On failure `out` keeps the leaves pushed so far; flatten_leaves drops them with its local
// vector.
tl::expected<void, SpaceError> flatten_into(const SpaceSpec& spec, const SpaceValue& value,
                                            std::vector<const SpaceValue*>& out) {
  const DictSpec* dict_spec = spec.as_dict();
  const TupleSpec* tuple_spec = spec.as_tuple();
  if (!dict_spec && !tuple_spec) {
    out.push_back(&value);
    return {};
  }
  if (dict_spec) {
    if (const ValueMap* entries = value.as_dict()) {
      const std::size_t n = std::min(dict_spec->keys.size(), dict_spec->spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto it = entries->find(dict_spec->keys[i]);
        if (it == entries->end())
          return walk_error(fmt::format("dict missing key {}", korvex_base::quoted(dict_spec->keys[i])));
        if (auto r = flatten_into(dict_spec->spaces[i], it->second, out); !r) return r;
      }
      return {};
    }
  } else if (const ValueList* items = value.as_tuple()) {
    // Tuple items match by position alone, so a surplus item is an error here, unlike a surplus
    // Dict entry.
    if (items->size() != tuple_spec->spaces.size())
      return walk_error(fmt::format("tuple arity {} != spec {}", items->size(), tuple_spec->spaces.size()));
    for (std::size_t i = 0; i < items->size(); ++i)
      if (auto r = flatten_into(tuple_spec->spaces[i], (*items)[i], out); !r) return r;
    return {};
  }
  return walk_error("composite spec but value is not the matching composite");
}

tl::expected<std::vector<const SpaceValue*>, SpaceError> flatten_leaves(const SpaceSpec& spec,
                                                                        const SpaceValue& value) {
  std::vector<const SpaceValue*> out;
  if (auto r = flatten_into(spec, value, out); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

// `next` is shared by the whole recursion, so each sibling starts where the previous one stopped:
// leaves x, y, z under {a: leaf, b: (leaf, leaf)} become {a: x, b: (y, z)}.
tl::expected<SpaceValue, SpaceError> assemble_from(const SpaceSpec& spec, std::vector<SpaceValue>::iterator& next,
                                                   std::vector<SpaceValue>::iterator end) {
  if (const DictSpec* d = spec.as_dict()) {
    ValueMap entries;
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto child = assemble_from(d->spaces[i], next, end);
      if (!child) return child;
      entries.insert_or_assign(d->keys[i], std::move(*child));
    }
    return SpaceValue::dict(std::move(entries));
  }
  if (const TupleSpec* t = spec.as_tuple()) {
    ValueList items;
    items.reserve(t->spaces.size());
    for (const SpaceSpec& child_spec : t->spaces) {
      auto child = assemble_from(child_spec, next, end);
      if (!child) return child;
      items.push_back(std::move(*child));
    }
    return SpaceValue::tuple(std::move(items));
  }
  // Tested before the dereference, as `next` may already stand at the end.
  if (next == end) return walk_error("fewer leaves than spec expects");
  return std::move(*next++);
}

tl::expected<SpaceValue, SpaceError> assemble_value(const SpaceSpec& spec, std::vector<SpaceValue> leaves) {
  auto next = leaves.begin();
  auto built = assemble_from(spec, next, leaves.end());
  if (!built) return built;
  // A leftover leaf shows only once the whole tree is built, since no single level knows the
  // total.
  if (next != leaves.end()) return walk_error("more leaves than spec expects");
  return built;
}

}  // namespace korvex_spaces
