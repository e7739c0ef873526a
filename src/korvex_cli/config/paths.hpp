// Where the command-line client keeps its files: the folder "korvex" in the
// user's local configuration directory ($XDG_CONFIG_HOME, else ~/.config).
#pragma once

#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli::config {

// The client's configuration directory, or none when neither an absolute
// $XDG_CONFIG_HOME nor a home directory can be found.
std::optional<std::filesystem::path> config_dir();

// $HOME when set and not empty, else the account's home directory.
std::optional<std::filesystem::path> home_dir();

// config_dir() plus "config.toml"; "cannot locate the user config directory" without one.
tl::expected<std::filesystem::path, Error> config_path();

}  // namespace korvex_cli::config
