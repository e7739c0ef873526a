// The model custom leaf: an input the host computes itself, named by a
// transform with free parameters. The transform stays a name here; nothing
// in the adapter documents resolves or runs it.
#pragma once

#include <string>

#include "korvex_adapters/spec/extras.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

struct Custom {
  std::string transform;
  Extras parameters;  // every key but "type" and "transform", handed over unchanged

  friend bool operator==(const Custom&, const Custom&) = default;
};

// The keys of one custom leaf object ("type" removed), in byte order.
Read<Custom> read_custom(const korvex_base::json::Object& entries);

}  // namespace korvex_adapters::spec
