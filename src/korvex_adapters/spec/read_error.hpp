// The failure of reading an adapter document: the reader's message with its
// line and column, and the node path at which it surfaced.
#pragma once

#include <string>

#include "korvex_adapters/path.hpp"
#include "korvex_base/json/error.hpp"

namespace korvex_adapters::spec {

struct ReadError {
  korvex_base::json::Error error;
  NodePath path;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// "{message} at line {line} column {column}"; the path is for the document
// reader to place.
std::string to_string(const ReadError& e);

}  // namespace korvex_adapters::spec
