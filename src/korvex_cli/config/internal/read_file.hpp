// Whole-file reads for the client's own files, telling "does not exist"
// (none) apart from every other failure (the errno).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace korvex_cli::config::internal {

tl::expected<std::optional<std::string>, int> read_file(const std::filesystem::path& path);

}  // namespace korvex_cli::config::internal
