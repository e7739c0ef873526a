/*
 * Rethrows a captured exception so that ordinary catch clauses can recover its message text.
 */
#include "korvex_base/exception_text.hpp"

namespace korvex_base {

std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace korvex_base
