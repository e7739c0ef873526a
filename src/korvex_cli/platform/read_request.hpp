// The evaluation request document a command sends: a JSON file, or the
// process's standard input when the path is "-".
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_cli/error.hpp"

namespace korvex_cli::platform {

tl::expected<korvex_base::json::Value, Error> read_request(std::string_view path);

// The same with standard input's bytes given (tests).
tl::expected<korvex_base::json::Value, Error> read_request(std::string_view path, int stdin_fd);

}  // namespace korvex_cli::platform
