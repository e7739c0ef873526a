// Runs a program found on the search path with a fixed argument list and no
// shell, captures both output streams, and waits for it, killing it (and
// whatever it started) when a time limit passes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"

namespace korvex_sandbox::internal {

struct Command {
  Command(std::string program_name, std::vector<std::string> arguments)
      : program(std::move(program_name)), args(std::move(arguments)) {}

  std::string program;                 // looked up on PATH
  std::vector<std::string> args;       // without the program name
  std::optional<std::filesystem::path> cwd;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  korvex_base::Duration time_limit = korvex_base::Duration::max();
};

struct Finished {
  bool success = false;    // exited with status 0
  bool timed_out = false;  // killed at the time limit
  // The exit status when the program exited, else the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;         // standard output, invalid UTF-8 replaced by U+FFFD
  std::string err;         // standard error, likewise
};

// Errors only when the program cannot be started (its error code then says
// why: no_such_file_or_directory when it is not on the search path).
tl::expected<Finished, std::error_code> run(const Command& command);


}  // namespace korvex_sandbox::internal
