// Handshake rules shared by both services and both sides of every connection:
// the protocol generation check, workflow edition order and negotiation, the
// three-way session floor, capability maps and the core handshake request.
#pragma once

#include <compare>
#include <concepts>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/core/v1/core.pb.h"
#include "korvex_base/text.hpp"

namespace korvex_proto {

inline constexpr std::string_view kProtocolGeneration = "korvex-wire-v1";
// The value that turns a capability on; anything else (or no entry) is off.
inline constexpr std::string_view kCapabilityOn = "true";

template <typename R>
concept TextRange = std::ranges::input_range<R> &&
                    std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>;

// --- protocol generation ---------------------------------------------------

// True when the peer's generation, trimmed of Unicode white space, is exactly
// ours. Case and version suffixes are not tolerated.
bool evaluate_handshake(std::string_view peer_generation);

// "protocol generation {} not compatible with server {}", showing the peer's
// generation as it arrived, escaped in place where it holds what would act
// on a terminal (it goes back to the peer and into its exception).
std::string generation_mismatch_message(std::string_view peer_generation);

// --- workflow editions -----------------------------------------------------

// The workflow editions this build implements (a new list each call).
std::vector<std::string> supported_workflow_editions();

// True when the edition, trimmed of Unicode white space, is one this build
// implements.
bool is_supported_edition(std::string_view edition);

// Edition order: split at the first hyphen into head and tail; heads compare
// as byte strings, then tails; a missing tail orders before any tail. The
// comparison is textual on purpose ("rc.10" orders before "rc.9").
std::strong_ordering compare_editions(std::string_view a, std::string_view b);

namespace detail {
std::span<const std::string_view> supported_editions();
// Of two equal candidates the one met later wins.
inline bool replaces_best(std::string_view candidate, std::optional<std::string_view> best) {
  return !best || compare_editions(candidate, *best) >= 0;
}
}  // namespace detail

// The highest edition this build supports that the peer also offers (peer
// entries are trimmed of Unicode white space before comparing), or none. The
// result views this build's own constant.
template <TextRange R>
std::optional<std::string_view> negotiate_workflow_edition(const R& offered) {
  std::optional<std::string_view> best;
  for (std::string_view ours : detail::supported_editions()) {
    bool offered_by_peer = false;
    for (auto&& entry : offered) {
      if (korvex_base::trim(std::string_view(entry)) == ours) {
        offered_by_peer = true;
        break;
      }
    }
    if (offered_by_peer && detail::replaces_best(ours, best)) best = ours;
  }
  return best;
}
inline std::optional<std::string_view> negotiate_workflow_edition(std::initializer_list<std::string_view> offered) {
  return negotiate_workflow_edition(std::span<const std::string_view>(offered.begin(), offered.size()));
}

// The highest edition present in every list: the candidates are the first
// list's entries, trimmed and non-empty, that equal a trimmed entry of every
// other list. None when there is no candidate or no list.
std::optional<std::string> highest_mutual(std::span<const std::span<const std::string>> lists);
inline std::optional<std::string> highest_mutual(std::initializer_list<std::span<const std::string>> lists) {
  return highest_mutual(std::span<const std::span<const std::string>>(lists.begin(), lists.size()));
}

// The workflow editions one party offers for a session, in its own order.
struct SessionOffer {
  std::vector<std::string> editions;
};

// Outcome of the three-way negotiation. When the two differ, the runtime's
// offer is what holds the session below what environment and model share.
struct SessionFloor {
  std::string session_edition;    // highest edition all three offer
  std::string env_model_edition;  // highest edition environment and model offer
  friend bool operator==(const SessionFloor&, const SessionFloor&) = default;
};

// None when the three offers share no edition.
std::optional<SessionFloor> negotiate_session_floor(const SessionOffer& env, const SessionOffer& model,
                                                    const SessionOffer& runtime);

// --- capabilities ----------------------------------------------------------

using CapabilityMap = google::protobuf::Map<std::string, std::string>;

// Each name, untrimmed, mapped to "true"; a repeated name keeps one entry.
template <TextRange R>
CapabilityMap capability_map(const R& names) {
  CapabilityMap map;
  for (auto&& name : names) map[std::string(std::string_view(name))] = std::string(kCapabilityOn);
  return map;
}
inline CapabilityMap capability_map(std::initializer_list<std::string_view> names) {
  return capability_map(std::span<const std::string_view>(names.begin(), names.size()));
}

// The name (exact bytes) is present with the value exactly "true".
bool has_capability(const CapabilityMap& capabilities, std::string_view name);

// --- handshake request -----------------------------------------------------

// The opening offer of a connection: our generation, this process's peer
// info for the component, the capability map of the names and our editions.
namespace detail {
korvex::core::v1::HandshakeRequest core_handshake_request(std::string_view component, CapabilityMap capabilities);
}
template <TextRange R>
korvex::core::v1::HandshakeRequest core_handshake_request(std::string_view component, const R& capabilities) {
  return detail::core_handshake_request(component, capability_map(capabilities));
}
inline korvex::core::v1::HandshakeRequest core_handshake_request(
    std::string_view component, std::initializer_list<std::string_view> capabilities = {}) {
  return detail::core_handshake_request(component, capability_map(capabilities));
}

}  // namespace korvex_proto
