// The `korvex` command tree on the argument parser and the one parse of a
// run's words against it: a filled Cli, or the text the parser has to say
// and whether it answers a help or version request or reports a usage error.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "korvex_cli/cli/command.hpp"

namespace korvex_cli::cli {

struct ParseOutcome {
  enum class Kind { Parsed, Help, Version, UsageError };
  Kind kind = Kind::UsageError;
  std::optional<Cli> cli;  // Parsed only
  std::string message;     // Help, Version, UsageError: the parser's text, uncoloured
};

// `words` are the user's arguments without the program name. Environment
// fallbacks (KORVEX_PROFILE, KORVEX_PLATFORM_URL) are read here, each call.
ParseOutcome parse_command_line(std::span<const std::string> words);

}  // namespace korvex_cli::cli
