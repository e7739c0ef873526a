// What the caller asks of a sandbox start, with the defaults taken from the
// environment (KORVEX_SANDBOX_BASE_IMAGE, KORVEX_SANDBOX_BUILD_MEMORY,
// KORVEX_SANDBOX_KORVEX_PACKAGE), and the checks of its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_sandbox/sandbox_error.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

enum class VectorizationMode : std::uint8_t { Sync = 0, Async = 1 };

// "sync" or "async".
std::string_view to_string(VectorizationMode mode);
// Trimmed, case-sensitive; absent means sync. Failures are of the InvalidOption kind.
tl::expected<VectorizationMode, SandboxError> parse_vectorization_mode(std::optional<std::string_view> text);

inline constexpr std::string_view kDefaultBaseImage = "python:3.11-slim";

struct SandboxOptions {
  std::optional<std::string> base_image;
  std::optional<std::string> korvex_package;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  std::map<std::string, korvex_base::json::Value> kwargs;
  std::size_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
  bool trust_remote_code = false;
  bool allow_unpinned_hf = false;
  std::optional<std::string> build_memory;

  // The option, else KORVEX_SANDBOX_BASE_IMAGE, untrimmed; "python:3.11-slim"
  // when the one found is blank.
  std::string resolved_base_image() const;
  // The option, else KORVEX_SANDBOX_BUILD_MEMORY, trimmed; none when blank.
  std::optional<std::string> resolved_build_memory() const;
};

// The package text: the option as given, else KORVEX_SANDBOX_KORVEX_PACKAGE
// when not blank, else the default requirement.
std::string package_text_of(const SandboxOptions& options);

// The trimmed text; "{label} must not be empty" or "{label} must not contain newlines".
tl::expected<std::string, StepError> validate_nonempty(std::string_view label, std::string value);

// validate_nonempty, and no leading "-": the text is handed to pip, which
// would read it as one of its options.
tl::expected<std::string, StepError> validate_requirement(std::string_view label, std::string value);

}  // namespace korvex_sandbox
