// Making sure a sandbox image exists: looked up by the spec's tag, else built
// from a generated Dockerfile in a temporary build context (the local wheel,
// the Hugging Face source), with plain `docker build` or, under a memory
// bound, `docker buildx build` on a builder whose memory is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_sandbox/effective_spec.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox::docker {

// The pip commands of the image's one RUN step, joined by " && ".
std::string run_command(const EffectiveSandboxSpec& spec);
// The whole Dockerfile, every line ending in a newline.
std::string dockerfile_text(const EffectiveSandboxSpec& spec);

// The image of the last step a legacy `docker build` made itself (not the
// FROM image, not one the cache gave), read from its output: the " ---> {id}"
// line that ends each step.
std::optional<std::string> last_new_step_image(std::string_view output);

// "korvex-build-{bound}": ASCII letters lowered, digits kept, every other
// character one '-'.
std::string builder_name(std::string_view bound);

// "MemTotal:" of /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo);
// /proc/meminfo, else `sysctl -n hw.memsize`; none when neither answers.
std::optional<std::uint64_t> total_memory_bytes();
// max(total - 8 GiB, 4 GiB), the total taken as 12 GiB when unknown.
std::uint64_t automatic_build_memory(std::optional<std::uint64_t> total);

// The bound a build-memory text asks for: none for absent, "unbounded",
// "none" and "off"; the automatic size for "auto"; else a docker size.
// `total` is consulted only for "auto".
tl::expected<std::optional<std::string>, StepError> resolve_build_memory(
    const std::optional<std::string>& text, std::optional<std::uint64_t> (*total)() = total_memory_bytes);

tl::expected<std::optional<std::string>, StepError> inspect_image_id(std::string_view tag);
tl::expected<bool, StepError> builder_exists(std::string_view name);
tl::expected<std::string, StepError> ensure_bounded_builder(std::string_view bound);

// The image id the spec's tag names, built first when missing.
tl::expected<std::string, StepError> ensure_image(const EffectiveSandboxSpec& spec);

}  // namespace korvex_sandbox::docker
