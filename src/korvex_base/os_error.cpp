/*
 * Formats errno values and error codes as readable text.
 */
#include "korvex_base/os_error.hpp"

#include <fmt/format.h>

namespace korvex_base {

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // On Linux both categories carry errno values, so one path formats either.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace korvex_base
