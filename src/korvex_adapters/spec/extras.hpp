// The keys of a record that its reader does not know, kept with their JSON
// values in byte order of the key, so the strictness gates can judge them
// and the canonical writer can write them back.
#pragma once

#include <map>
#include <string>

#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

using Extras = std::map<std::string, korvex_base::json::Value>;

}  // namespace korvex_adapters::spec
