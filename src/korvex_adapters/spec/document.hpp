// The two adapter documents: the model spec (what a model consumes and
// produces) and the environment tags (what an environment's observation and
// action carry), read from JSON text into node trees and action layouts.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/action.hpp"
#include "korvex_adapters/spec/node.hpp"
#include "korvex_adapters/spec/read_error.hpp"
#include "korvex_base/json/reader.hpp"

namespace korvex_adapters::spec {

struct ModelSpec {
  InputNode input;
  Action output;

  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

struct EnvTags {
  ObsNode observation;
  Action action;

  friend bool operator==(const EnvTags&, const EnvTags&) = default;
};

// The position of a reading error in a document: "." for the document
// itself, else the path's display text ("input[0]", "output.components[1]").
std::string position_text(const NodePath& path);

// From an object with the two members (a repeated or unknown member refused
// when met) or a two-element array [tree, action]. The first error is
// returned with the position where it surfaced: node objects are read whole
// and their interpretation errors reported at the object; arrays of the tree
// and action layouts are followed down to the element or field.
tl::expected<ModelSpec, ReadError> read_model_spec(korvex_base::json::Reader& reader);
tl::expected<EnvTags, ReadError> read_env_tags(korvex_base::json::Reader& reader);

// A whole text holding one document and nothing else, nested at most 127
// levels deep.
tl::expected<ModelSpec, ReadError> read_model_spec(std::string_view text);
tl::expected<EnvTags, ReadError> read_env_tags(std::string_view text);

}  // namespace korvex_adapters::spec
