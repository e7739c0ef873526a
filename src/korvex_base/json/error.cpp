/*
 * Formats an error for display, leaving out the position when the line is 0.
 */
#include "korvex_base/json/error.hpp"

#include <fmt/format.h>

namespace korvex_base::json {

std::string to_string(const Error& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

}  // namespace korvex_base::json
