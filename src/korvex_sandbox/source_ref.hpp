// What environment a sandbox runs: a Gymnasium id or a Hugging Face Hub git
// repository (with an env.py at its root), parsed and validated from one line
// of text, and its pinned form with the text, JSON and slug forms that name
// images and containers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_sandbox/sandbox_error.hpp"

namespace korvex_sandbox {

struct GymSource {
  std::string env_id;  // non-empty, trimmed

  friend bool operator==(const GymSource&, const GymSource&) = default;
};

struct HfSource {
  std::string repo;  // "org/repo", letters, digits, '-', '_' and '.' only
  std::optional<std::string> revision;
  std::optional<std::string> suite;
  std::optional<std::string> task;  // only together with a suite

  friend bool operator==(const HfSource&, const HfSource&) = default;
};

struct EnvironmentSourceRef {
  std::variant<GymSource, HfSource> value;

  // "gym://{env_id}", "hf://org/repo[@revision][:suite[/task]]" or a bare
  // Gymnasium id; failures are of the InvalidSource kind.
  static tl::expected<EnvironmentSourceRef, SandboxError> parse(std::string_view text);

  friend bool operator==(const EnvironmentSourceRef&, const EnvironmentSourceRef&) = default;
};

struct ResolvedHfSource {
  std::string repo;
  std::string resolved_revision;  // the commit the source is pinned to
  std::optional<std::string> suite;
  std::optional<std::string> task;

  friend bool operator==(const ResolvedHfSource&, const ResolvedHfSource&) = default;
};

struct ResolvedEnvironmentSourceRef {
  std::variant<GymSource, ResolvedHfSource> value;

  // Lower-case letters, digits and single dashes; "env" when nothing is left.
  std::string slug() const;
  // {"kind":"gym","env_id":...} or {"kind":"hf","repo":...,"resolved_revision":...,
  // "suite":...|null,"task":...|null}, members in that order.
  korvex_base::json::Value to_json() const;

  friend bool operator==(const ResolvedEnvironmentSourceRef&, const ResolvedEnvironmentSourceRef&) = default;
};

// "gym://{env_id}" or "hf://{repo}[@{revision}][:{suite}[/{task}]]".
std::string to_string(const EnvironmentSourceRef& s);
// As above, always with "@{resolved_revision}" for a Hugging Face source.
std::string to_string(const ResolvedEnvironmentSourceRef& s);

// The trimmed value, or "{name} must not be empty" / "... must not contain
// whitespace" / "... must not start with '-'".
tl::expected<std::string, std::string> validate_ref_part(std::string_view name, std::string_view value);
// An owner or repository name of the Hub.
tl::expected<void, std::string> validate_hf_repo_part(std::string_view name, std::string_view value);

// ASCII letters lowered, digits kept, every run of anything else one "-",
// dashes trimmed from both ends; "env" when empty.
std::string sanitize_slug(std::string_view text);

}  // namespace korvex_sandbox
