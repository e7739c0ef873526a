// The one entry of the `korvex` command line: parse the words, load the
// profile store when the command needs it, run the command's body, and turn
// the outcome into an exit status (0, 1 or 2) and at most one "Error:" line.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_cli/auth/clock.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::lib {

// Fails only when a parser message or an "Error:" line cannot be written.
asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal);

// The same with the device-code polling's clock given (tests).
asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal,
                                                  const auth::Clock& clock);

}  // namespace korvex_cli::lib
