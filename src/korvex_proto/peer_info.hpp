// The identity record this process sends in every handshake, and the
// process-wide override a host process (the Python bindings) installs to
// describe itself instead.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "korvex/core/v1/core.pb.h"

namespace korvex_proto {

inline constexpr std::string_view kComponentEnv = "korvex-env";
inline constexpr std::string_view kComponentModel = "korvex-model";

// What a host process declares about itself. Empty texts and an empty
// `framework_versions` keep the detected values; `extra` entries are merged
// into the detected ones, replacing equal keys.
struct PeerInfoOverride {
  std::string language;
  std::string language_version;
  std::string package_version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::map<std::string, std::string> framework_versions;
  std::map<std::string, std::string> extra;
};

// The record as this build detects it, with no override applied.
korvex::core::v1::PeerInfo default_peer_info(std::string_view component);

// Applies an override member by member onto a record.
void apply_peer_info_override(korvex::core::v1::PeerInfo& info, const PeerInfoOverride& override_info);

// This process's identity for a component ("korvex-env" or "korvex-model"),
// with the installed override, if any, applied. Safe from any thread.
korvex::core::v1::PeerInfo peer_info(std::string_view component);

// Installs the process-wide override, replacing (never merging with) any
// earlier one. Handshakes built afterwards see it; earlier ones keep theirs.
void set_peer_info_override(PeerInfoOverride override_info);

}  // namespace korvex_proto
