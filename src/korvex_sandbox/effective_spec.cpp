/*
 * Turns a source reference and the caller's options into one validated spec, with the hash and tag
 * that name its image. Control runs straight through resolve: base image, package, entry lists,
 * source, then the hash over those finished values, and the first failure ends it. The order
 * carries data as well as errors, since the package is resolved against the checked base image and
 * the hash reads fields filled in before it. Run settings such as num_envs and kwargs are stored
 * in the spec but stay out of the hash, so changing them keeps the tag.
 */
#include "korvex_sandbox/effective_spec.hpp"

#include <fmt/format.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_base/text.hpp"
#include "korvex_sandbox/hf_policy.hpp"
#include "korvex_sandbox/hf_revision.hpp"
#include "korvex_sandbox/sha256.hpp"

namespace korvex_sandbox {
namespace {

using korvex_base::json::Array;
using korvex_base::json::Object;
using korvex_base::json::Value;

Value text_array(const std::vector<std::string>& texts) {
  Array a;
  a.reserve(texts.size());
  for (const std::string& t : texts) a.emplace_back(t);
  return a;
}

// The label picks the check as well as being handed to it: "packages" entries must pass as
// requirements, entries under another label only as non-empty. The first bad entry ends the work.
// What is kept is the validator's returned text, in the given order and with duplicates.
tl::expected<std::vector<std::string>, SandboxError> validated_entries(std::string_view label,
                                                                       std::vector<std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (std::string& e : entries) {
    auto t = label == "packages" ? validate_requirement(label, std::move(e)) : validate_nonempty(label, std::move(e));
    if (!t) return tl::unexpected(SandboxError::invalid_option(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

tl::expected<void, SandboxError> check_num_envs(std::size_t n) {
  if (n == 0) return tl::unexpected(SandboxError::invalid_option(StepError::msg("num_envs must be at least 1")));
  return {};
}

tl::expected<ResolvedEnvironmentSourceRef, SandboxError> resolve_source(const EnvironmentSourceRef& source,
                                                                        const SandboxOptions& options) {
  if (const auto* gym = std::get_if<GymSource>(&source.value)) {
    if (auto r = check_num_envs(options.num_envs); !r) return tl::unexpected(r.error());
    return ResolvedEnvironmentSourceRef{*gym};
  }
  // std::get throws for another alternative, so a further kind of source needs its own branch
  // above this line.
  const auto& hf = std::get<HfSource>(source.value);
  // Policy comes before the count and both come before resolve_revision, so a refused source
  // causes no git run. An untrusted source with num_envs 0 reports the policy error.
  if (auto r = check_hf_policy(hf, options.trust_remote_code, options.allow_unpinned_hf); !r)
    return tl::unexpected(r.error());
  if (auto r = check_num_envs(options.num_envs); !r) return tl::unexpected(r.error());
  auto commit = resolve_revision(hf);
  if (!commit) return tl::unexpected(SandboxError::source_resolution(commit.error()));
  return ResolvedEnvironmentSourceRef{ResolvedHfSource{hf.repo, std::move(*commit), hf.suite, hf.task}};
}

}  // namespace

// The returned bytes are the hash input: a changed key, schema number or entry order gives a new
// hash, and so a new tag, for the same options.
tl::expected<std::string, StepError> build_hash_document(const ResolvedEnvironmentSourceRef& source,
                                                         const std::string& base_image,
                                                         const ResolvedKorvexPackage& package,
                                                         const std::vector<std::string>& packages,
                                                         const std::vector<std::string>& imports) {
  // A file path may hold bytes that are not UTF-8, which JSON text cannot carry, so it is checked
  // before the package is written out.
  if (const auto* wheel = std::get_if<WheelPackage>(&package.value);
      wheel && !korvex_base::is_utf8(wheel->source_path))
    return tl::unexpected(StepError::msg("path contains invalid UTF-8 characters"));
  Value doc = Object{{"schema_version", std::uint64_t{1}},
                     {"source", source.to_json()},
                     {"base_image", base_image},
                     {"korvex_package", package.to_json()},
                     {"packages", text_array(packages)},
                     {"imports", text_array(imports)}};
  return korvex_base::json::to_compact(doc);
}

tl::expected<std::string, StepError> build_hash(const ResolvedEnvironmentSourceRef& source,
                                                const std::string& base_image, const ResolvedKorvexPackage& package,
                                                const std::vector<std::string>& packages,
                                                const std::vector<std::string>& imports) {
  auto doc = build_hash_document(source, base_image, package, packages, imports);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return sha256_hex(*doc);
}

tl::expected<EffectiveSandboxSpec, SandboxError> EffectiveSandboxSpec::resolve(EnvironmentSourceRef source,
                                                                               SandboxOptions options) {
  EffectiveSandboxSpec spec;
  spec.build_memory = options.resolved_build_memory();

  auto base_image = validate_nonempty("base_image", options.resolved_base_image());
  if (!base_image) return tl::unexpected(SandboxError::invalid_option(base_image.error()));
  spec.base_image = std::move(*base_image);

  auto package_text = validate_requirement("korvex_package", package_text_of(options));
  if (!package_text) return tl::unexpected(SandboxError::wheel(package_text.error()));
  auto package = resolve_korvex_package(std::move(*package_text), spec.base_image);
  if (!package) return tl::unexpected(SandboxError::wheel(package.error()));
  spec.korvex_package = std::move(*package);

  auto packages = validated_entries("packages", std::move(options.packages));
  if (!packages) return tl::unexpected(std::move(packages.error()));
  spec.packages = std::move(*packages);
  auto imports = validated_entries("imports", std::move(options.imports));
  if (!imports) return tl::unexpected(std::move(imports.error()));
  spec.imports = std::move(*imports);

  // The two lists have been moved out of options by now; resolve_source reads only num_envs and
  // the two policy flags, which are still intact.
  auto resolved = resolve_source(source, options);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  spec.resolved = std::move(*resolved);

  // Inside this member function the plain name build_hash finds the string field, so the free
  // function needs its namespace.
  auto hash = korvex_sandbox::build_hash(spec.resolved, spec.base_image, spec.korvex_package, spec.packages, spec.imports);
  if (!hash) return tl::unexpected(SandboxError::invalid_option(hash.error()));
  spec.build_hash = std::move(*hash);

  // The source is given away only here because resolve_source still had to read it.
  spec.source = std::move(source);
  spec.kwargs = std::move(options.kwargs);
  spec.num_envs = options.num_envs;
  spec.vectorization_mode = options.vectorization_mode;
  return spec;
}

// A hash starting "0123456789abcdef" gives a tag ending in ":0123456789ab". The spec must come
// from resolve, as build_hash is empty before that.
std::string EffectiveSandboxSpec::image_tag() const {
  return fmt::format("korvex-sandbox-{}:{}", resolved.slug(), std::string_view(build_hash).substr(0, 12));
}

}  // namespace korvex_sandbox
