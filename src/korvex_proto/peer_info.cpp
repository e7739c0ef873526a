/*
 * Builds the identity record for a component in two layers: values fixed at compile time, then a
 * process-wide override laid on top. default_peer_info fills the first layer from the target
 * checks and the version constants, and apply_peer_info_override lays the second over it. The
 * override lives in one slot behind a shared mutex, which peer_info reads and
 * set_peer_info_override replaces. Each peer_info call builds a fresh record, so a new override
 * shows from the next call and leaves earlier records untouched.
 */
#include "korvex_proto/peer_info.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "korvex_base/version.hpp"

namespace korvex_proto {

namespace {

// Names follow the build target, in the lower-case spelling targets use.
#if defined(__linux__)
constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kTargetOs = "macos";
#elif defined(_WIN32)
constexpr std::string_view kTargetOs = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kTargetOs = "freebsd";
#else
constexpr std::string_view kTargetOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kTargetArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kTargetArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kTargetArch = "riscv64";
#elif defined(__powerpc64__)
constexpr std::string_view kTargetArch = "powerpc64";
#elif defined(__s390x__)
constexpr std::string_view kTargetArch = "s390x";
#else
constexpr std::string_view kTargetArch = "unknown";
#endif

constexpr std::string_view kLanguage = "c++";
constexpr std::string_view kBuildSource = "release";

// Keeps the part of the edition before its first dash: "a-b-c" gives "a". Without a dash, find
// returns npos and substr keeps the whole text.
std::string_view workflow_base() {
  std::string_view edition = korvex_base::kWorkflowEdition;
  return edition.substr(0, edition.find('-'));
}

// The override slot. Readers copy members out while holding the shared side;
// the writer holds the exclusive side only while swapping the value.
struct OverrideSlot {
  std::shared_mutex lock;
  std::optional<PeerInfoOverride> value;
};

OverrideSlot& override_slot() {
  static OverrideSlot slot;
  return slot;
}

void replace_if_set(std::string* field, const std::string& value) {
  if (!value.empty()) *field = value;
}

}  // namespace

korvex::core::v1::PeerInfo default_peer_info(std::string_view component) {
  korvex::core::v1::PeerInfo info;
  info.set_component(std::string(component));
  info.set_package_version(std::string(korvex_base::kPackageVersion));
  info.set_language(std::string(kLanguage));
  info.set_os(std::string(kTargetOs));
  info.set_arch(std::string(kTargetArch));
  auto& extra = *info.mutable_extra();
  extra["korvex.workflow.base"] = std::string(workflow_base());
  extra["korvex.workflow.edition"] = std::string(korvex_base::kWorkflowEdition);
  extra["korvex.build.cohort"] = std::string(korvex_base::kPackageVersion);
  extra["korvex.build.source"] = std::string(kBuildSource);
  return info;
}

void apply_peer_info_override(korvex::core::v1::PeerInfo& info, const PeerInfoOverride& o) {
  replace_if_set(info.mutable_language(), o.language);
  replace_if_set(info.mutable_language_version(), o.language_version);
  replace_if_set(info.mutable_package_version(), o.package_version);
  replace_if_set(info.mutable_os(), o.os);
  replace_if_set(info.mutable_os_version(), o.os_version);
  replace_if_set(info.mutable_arch(), o.arch);
  // A non-empty map replaces the record's map whole: {a, b} overridden by {c} leaves just {c}. The
  // extra entries below merge instead, so {a, b} with {b, c} ends as {a, b, c} with the override's
  // b.
  if (!o.framework_versions.empty()) {
    auto& frameworks = *info.mutable_framework_versions();
    frameworks.clear();
    for (const auto& [name, version] : o.framework_versions) frameworks[name] = version;
  }
  auto& extra = *info.mutable_extra();
  for (const auto& [key, value] : o.extra) extra[key] = value;
}

korvex::core::v1::PeerInfo peer_info(std::string_view component) {
  korvex::core::v1::PeerInfo info = default_peer_info(component);
  OverrideSlot& slot = override_slot();
  // Held until return, because the slot's strings are copied into the record and a writer must not
  // swap them away midway. The defaults are built before locking, as they do not touch the slot.
  std::shared_lock read(slot.lock);
  if (slot.value) apply_peer_info_override(info, *slot.value);
  return info;
}

// An override whose members are all empty changes no value in peer_info, so installing one brings
// the detected values back.
void set_peer_info_override(PeerInfoOverride override_info) {
  OverrideSlot& slot = override_slot();
  // The replaced override is freed after the lock is released, so readers
  // never wait on its destruction.
  std::optional<PeerInfoOverride> previous;
  {
    std::unique_lock write(slot.lock);
    previous = std::exchange(slot.value, std::move(override_info));
  }
}

}  // namespace korvex_proto
