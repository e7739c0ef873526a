// The text of a caught exception, for logging or reporting a fault in code
// that must not let exceptions cross into its caller.
#pragma once

#include <exception>
#include <string>

namespace korvex_base {

// what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& ep);

}  // namespace korvex_base
