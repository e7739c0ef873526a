// SHA-256 digests as 64 lower-case hexadecimal digits: of bytes in memory
// (the build hash) and of a file's contents (a wheel, so a rebuilt wheel
// names a new image).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

std::string sha256_hex(std::string_view bytes);

// Fails with "failed to read Korvex wheel {path}" and the system error as its cause.
tl::expected<std::string, StepError> file_sha256(const std::filesystem::path& path);

}  // namespace korvex_sandbox
