/*
 * Looks up one environment variable and returns a copy, so later changes to the environment do not
 * affect it.
 */
#include "korvex_sandbox/internal/env_var.hpp"

#include <cstdlib>

#include "korvex_base/text.hpp"

namespace korvex_sandbox::internal {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !korvex_base::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace korvex_sandbox::internal
