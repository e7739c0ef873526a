/*
 * Renders a read failure from its JSON error alone, without the path.
 */
#include "korvex_adapters/spec/read_error.hpp"

namespace korvex_adapters::spec {

std::string to_string(const ReadError& e) { return korvex_base::json::to_string(e.error); }

}  // namespace korvex_adapters::spec
