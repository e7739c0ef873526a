// The `version` command: the build's version, workflow edition and the
// distribution channel the client was shipped through.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::lib {

// KORVEX_CLI_DISTRIBUTION trimmed, else "standalone".
std::string cli_distribution();

tl::expected<void, Error> version(Writer& out, const render::Style& style);

}  // namespace korvex_cli::lib
