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
#include "korvex_cli/interrupt.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::lib {

// Fails only when a parser message or an "Error:" line cannot be written.
asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal);

// The same with the clock of the run's waits given (tests).
asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal,
                                                  const auth::Clock& clock);

// The same, stopped by `interrupt`: once it is raised the run's waits end and
// its requests are abandoned (a session renewal in flight is let finish and
// stored), and the run completes with status 130 and prints nothing more.
// The coroutine must run on a strand: it races its sleeps with the interrupt.
asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal,
                                                  const auth::Clock& clock, const Interrupt& interrupt);

}  // namespace korvex_cli::lib
