// The owner-only atomic file writer behind config.toml and credentials.json:
// the directory is made 0700, the bytes go to a 0600 temporary file beside the
// target, are synced, and replace the target by rename.
#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli::config {

// The temporary file a write by process `pid` goes through: the extension
// replaced by "tmp-{pid}" (config.toml -> config.tmp-4242).
std::filesystem::path temporary_path(const std::filesystem::path& path, long pid);

tl::expected<void, Error> write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvex_cli::config
