/*
 * Renders an environment failure as a prefix chosen by its kind followed by its message.
 */
#include "korvex_spaces/env_runtime_error.hpp"

namespace korvex_spaces {

std::string to_string(const EnvRuntimeError& e) {
  // Runtime keeps this starting prefix, as would a kind value outside the enum.
  std::string_view prefix = "runtime error: ";
  switch (e.kind) {
    case EnvRuntimeError::Kind::InvalidSpace:
      prefix = "invalid space: ";
      break;
    case EnvRuntimeError::Kind::InvalidValue:
      prefix = "invalid value: ";
      break;
    case EnvRuntimeError::Kind::Runtime:
      break;
  }
  std::string out;
  out.reserve(prefix.size() + e.message.size());
  out.append(prefix).append(e.message);
  return out;
}

}  // namespace korvex_spaces
