// Reading the sandbox's environment variables: one that is unset or not
// valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>

namespace korvex_sandbox::internal {

std::optional<std::string> env_var(const char* name);

}  // namespace korvex_sandbox::internal
