// Reads single leaves and whole documents for the adapter tests, through the
// document readers, so entries arrive as they do in use (byte order, repeated
// keys merged).
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/document.hpp"

namespace korvex_adapters::testing {

inline constexpr const char* kEmptyAction = R"({"components":[]})";

// The leaf object `leaf` as the whole model input tree; the message alone
// on failure.
inline tl::expected<spec::ModelLeaf, std::string> model_leaf(const std::string& leaf) {
  auto doc = spec::read_model_spec("{\"input\":" + leaf + ",\"output\":" + kEmptyAction + "}");
  if (!doc) return tl::unexpected(doc.error().error.message);
  return *doc->input.leaf();
}

inline tl::expected<spec::ObsLeaf, std::string> obs_leaf(const std::string& leaf) {
  auto doc = spec::read_env_tags("{\"observation\":" + leaf + ",\"action\":" + kEmptyAction + "}");
  if (!doc) return tl::unexpected(doc.error().error.message);
  return *doc->observation.leaf();
}

// "ok" when the leaf reads, else its message.
template <typename Read>
std::string outcome(const Read& read) {
  return read ? std::string("ok") : read.error();
}

}  // namespace korvex_adapters::testing
