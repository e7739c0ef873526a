// The one order in which both ends of the wire visit the leaves of a space
// (depth first, Dict children in the spec's key-list order, Tuple children
// by index), and the three walks over it: leaf specs, flattening a value into
// leaf values, and assembling a value from leaf values.
#pragma once

#include <vector>

#include <tl/expected.hpp>

#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_spaces {

// Every spec that is neither Dict nor Tuple (Unspecified included), in walk
// order. Infallible.
std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec);
void collect_specs(const SpaceSpec& spec, std::vector<const SpaceSpec*>& out);

// The value's leaf values in walk order, borrowed from `value`. Leaf values
// are not checked against their leaf specs; Dict entries the spec does not
// list are ignored. Every error has the path "$".
tl::expected<std::vector<const SpaceValue*>, SpaceError> flatten_leaves(const SpaceSpec& spec,
                                                                        const SpaceValue& value);
tl::expected<void, SpaceError> flatten_into(const SpaceSpec& spec, const SpaceValue& value,
                                            std::vector<const SpaceValue*>& out);

// Rebuilds the structured value from leaf values in walk order, taking them
// over. Fails when there are fewer or more leaves than the spec has.
tl::expected<SpaceValue, SpaceError> assemble_value(const SpaceSpec& spec, std::vector<SpaceValue> leaves);
// Builds one value, consuming leaves from `next` up to `end`.
tl::expected<SpaceValue, SpaceError> assemble_from(const SpaceSpec& spec, std::vector<SpaceValue>::iterator& next,
                                                   std::vector<SpaceValue>::iterator end);

}  // namespace korvex_spaces
