// The model input payload under construction: each input's value moved into
// the tree at its path, containers created on the way.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/path.hpp"

namespace korvex_adapters::apply {

// Places `value` at `path` below `node`, replacing what the slot held. A list
// grows to reach an index: slots skipped over hold an empty map. Fails on a
// container of the wrong kind on the way ("payload placement conflict: ...").
tl::expected<void, std::string> insert_at(Value& node, std::span<const PathSeg> path, Value value);

class NodeBuilder {
 public:
  // The empty path places the whole payload, and only once.
  tl::expected<void, std::string> place(std::span<const PathSeg> path, Value value);

  // The root value, or an empty map when nothing was placed.
  Value finish() &&;

 private:
  std::optional<Value> root_;
};

}  // namespace korvex_adapters::apply
