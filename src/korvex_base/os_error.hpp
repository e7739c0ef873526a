// The text of an operating-system error as the system shows it everywhere:
// the OS's description followed by its number, "Connection refused (os error 111)".
#pragma once

#include <string>
#include <system_error>

namespace korvex_base {

std::string os_error_text(int errnum);
// System and generic errors as above; errors of other categories by their message.
std::string os_error_text(const std::error_code& ec);

}  // namespace korvex_base
