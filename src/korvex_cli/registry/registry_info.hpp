// The platform's /v1/registry/info reply: the container registry's host and
// the namespaces the account may push to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"

namespace korvex_cli::registry {

struct RegistryInfo {
  std::string host;
  std::vector<std::string> namespaces;
};

tl::expected<RegistryInfo, korvex_base::json::Error> parse_registry_info(std::string_view body);

}  // namespace korvex_cli::registry
