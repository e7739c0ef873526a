/*
 * Settles the texts of a sandbox start: a value set by the caller comes first, then an environment
 * variable, then a default or nothing. The environment is read at each call, so a later change to
 * it shows in the next result. The validators are separate from this lookup and return trimmed
 * copies.
 */
#include "korvex_sandbox/options.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/internal/env_var.hpp"
#include "korvex_sandbox/package.hpp"

namespace korvex_sandbox {

using korvex_base::escaped_in_place;

using korvex_base::trim;

std::string_view to_string(VectorizationMode mode) { return mode == VectorizationMode::Async ? "async" : "sync"; }

// Only an absent text falls back to "sync"; a blank one trims to nothing and is refused.
tl::expected<VectorizationMode, SandboxError> parse_vectorization_mode(std::optional<std::string_view> text) {
  std::string_view t = trim(text.value_or("sync"));
  if (t == "sync") return VectorizationMode::Sync;
  if (t == "async") return VectorizationMode::Async;
  return tl::unexpected(SandboxError::invalid_option(
      StepError::msg(fmt::format("vectorization_mode must be 'sync' or 'async', got '{}'", escaped_in_place(t)))));
}

std::string SandboxOptions::resolved_base_image() const {
  // A set option hides the variable even when it is blank, so a blank option leads straight to the
  // default image.
  std::optional<std::string> candidate = base_image ? base_image : internal::env_var("KORVEX_SANDBOX_BASE_IMAGE");
  if (candidate && !trim(*candidate).empty()) return *candidate;
  return std::string(kDefaultBaseImage);
}

std::optional<std::string> SandboxOptions::resolved_build_memory() const {
  std::optional<std::string> found = build_memory ? build_memory : internal::env_var("KORVEX_SANDBOX_BUILD_MEMORY");
  if (!found) return std::nullopt;
  std::string_view t = trim(*found);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string package_text_of(const SandboxOptions& options) {
  // Unlike the variable below, the option is returned even when blank.
  if (options.korvex_package) return *options.korvex_package;
  if (auto v = internal::env_var("KORVEX_SANDBOX_KORVEX_PACKAGE"); v && !trim(*v).empty()) return *v;
  return default_korvex_package();
}

tl::expected<std::string, StepError> validate_nonempty(std::string_view label, std::string value) {
  std::string_view t = trim(value);
  if (t.empty()) return tl::unexpected(StepError::msg(fmt::format("{} must not be empty", label)));
  if (t.find_first_of("\n\r") != std::string_view::npos)
    return tl::unexpected(StepError::msg(fmt::format("{} must not contain newlines", label)));
  // The view points into the by-value parameter, so a copy must be returned.
  return std::string(t);
}

tl::expected<std::string, StepError> validate_requirement(std::string_view label, std::string value) {
  auto t = validate_nonempty(label, std::move(value));
  // The test runs on trimmed text, so leading spaces cannot hide the dash. An earlier failure
  // passes through unchanged.
  if (t && t->starts_with('-'))
    return tl::unexpected(StepError::msg(fmt::format("{} must not start with '-'", label)));
  return t;
}

}  // namespace korvex_sandbox
