/*
 * Builds errors from operating-system codes and adds outer messages to them.
 */
#include "korvex_cli/error.hpp"

#include "korvex_base/os_error.hpp"

namespace korvex_cli {

Error Error::os(const std::error_code& ec) { return Error(korvex_base::os_error_text(ec)); }

Error Error::os(int errnum) { return Error(korvex_base::os_error_text(errnum)); }

Error Error::context(std::string message) && {
  // Inserting at the front keeps the newest context outermost.
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string to_string(const Error& e) {
  std::string out = e.chain().front();
  // "opening x" over "denied" prints as "opening x: denied".
  for (std::size_t i = 1; i < e.chain().size(); ++i) {
    out += ": ";
    out += e.chain()[i];
  }
  return out;
}

}  // namespace korvex_cli
