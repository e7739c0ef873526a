// The validated spec of one sandbox start: options with their defaults and
// checks applied, the package resolved, a Hugging Face source passed through
// its policy and pinned, and the build hash over everything that shapes the
// image, whose first digits name the image's tag.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_sandbox/options.hpp"
#include "korvex_sandbox/package.hpp"
#include "korvex_sandbox/sandbox_error.hpp"
#include "korvex_sandbox/source_ref.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

struct EffectiveSandboxSpec {
  std::string base_image;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  std::string build_hash;
  EnvironmentSourceRef source;
  ResolvedEnvironmentSourceRef resolved;
  ResolvedKorvexPackage korvex_package;
  std::optional<std::string> build_memory;
  std::map<std::string, korvex_base::json::Value> kwargs;
  std::size_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;

  // May block: it reads the wheel for its digest and may run git to pin a
  // Hugging Face revision. The first failing check decides the error.
  static tl::expected<EffectiveSandboxSpec, SandboxError> resolve(EnvironmentSourceRef source, SandboxOptions options);

  // "korvex-sandbox-{slug}:{first 12 digits of the build hash}".
  std::string image_tag() const;
};

// The compact JSON document {"schema_version":1,"source":...,"base_image":...,
// "korvex_package":...,"packages":[...],"imports":[...]}.
tl::expected<std::string, StepError> build_hash_document(const ResolvedEnvironmentSourceRef& source,
                                                         const std::string& base_image,
                                                         const ResolvedKorvexPackage& package,
                                                         const std::vector<std::string>& packages,
                                                         const std::vector<std::string>& imports);

// SHA-256 of that document as 64 lower-case hexadecimal digits.
tl::expected<std::string, StepError> build_hash(const ResolvedEnvironmentSourceRef& source,
                                                const std::string& base_image, const ResolvedKorvexPackage& package,
                                                const std::vector<std::string>& packages,
                                                const std::vector<std::string>& imports);

}  // namespace korvex_sandbox
