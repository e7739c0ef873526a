/*
 * Builds the opening handshake request and applies the rules that judge a peer's generation,
 * editions and capabilities. One constant list of editions feeds the request, the support check
 * and, through detail::supported_editions, the negotiation template in the header. The session
 * floor rests on highest_mutual, which trims entries and ranks them with compare_editions. Nothing
 * here keeps mutable state, so the functions can be called in any order.
 */
#include "korvex_proto/negotiation.hpp"

#include <array>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_base/version.hpp"
#include "korvex_proto/peer_info.hpp"

namespace korvex_proto {

namespace {

constexpr std::array<std::string_view, 1> kSupportedEditions{korvex_base::kWorkflowEdition};

struct EditionParts {
  std::string_view head;
  std::optional<std::string_view> tail;
};

// "1.2-rc-3" splits into "1.2" and "rc-3". "1.2-" has an empty tail, which is not the same as no
// tail. Both parts view the argument's characters.
EditionParts split_edition(std::string_view edition) {
  auto hyphen = edition.find('-');
  if (hyphen == std::string_view::npos) return {edition, std::nullopt};
  return {edition.substr(0, hyphen), edition.substr(hyphen + 1)};
}

}  // namespace

bool evaluate_handshake(std::string_view peer_generation) {
  return korvex_base::trim(peer_generation) == kProtocolGeneration;
}

std::string generation_mismatch_message(std::string_view peer_generation) {
  return fmt::format("protocol generation {} not compatible with server {}",
                     korvex_base::escaped_in_place(korvex_base::shortened(peer_generation)), kProtocolGeneration);
}

std::vector<std::string> supported_workflow_editions() {
  return {kSupportedEditions.begin(), kSupportedEditions.end()};
}

namespace detail {
std::span<const std::string_view> supported_editions() { return kSupportedEditions; }
}  // namespace detail

bool is_supported_edition(std::string_view edition) {
  std::string_view trimmed = korvex_base::trim(edition);
  for (std::string_view ours : kSupportedEditions) {
    if (trimmed == ours) return true;
  }
  return false;
}

std::strong_ordering compare_editions(std::string_view a, std::string_view b) {
  // std::string_view compares char as unsigned bytes, which is the order wanted.
  EditionParts pa = split_edition(a);
  EditionParts pb = split_edition(b);
  if (auto c = pa.head <=> pb.head; c != 0) return c;
  // Reached with equal heads. Comparing the two flags puts false before true, so "1.2" orders
  // before "1.2-rc", and two missing tails are equal.
  if (!pa.tail || !pb.tail) return pa.tail.has_value() <=> pb.tail.has_value();
  return *pa.tail <=> *pb.tail;
}

std::optional<std::string> highest_mutual(std::span<const std::span<const std::string>> lists) {
  if (lists.empty()) return std::nullopt;
  auto offered_by = [](std::span<const std::string> list, std::string_view edition) {
    for (const std::string& entry : list) {
      if (korvex_base::trim(entry) == edition) return true;
    }
    return false;
  };
  std::optional<std::string_view> best;
  for (const std::string& entry : lists.front()) {
    std::string_view candidate = korvex_base::trim(entry);
    if (candidate.empty()) continue;
    bool everywhere = true;
    // With a single list this range is empty, and each non-empty candidate qualifies.
    for (auto other : lists.subspan(1)) {
      if (!offered_by(other, candidate)) {
        everywhere = false;
        break;
      }
    }
    if (everywhere && detail::replaces_best(candidate, best)) best = candidate;
  }
  if (!best) return std::nullopt;
  // best views a string in the caller's first list, so the result is copied out.
  return std::string(*best);
}

std::optional<SessionFloor> negotiate_session_floor(const SessionOffer& env, const SessionOffer& model,
                                                    const SessionOffer& runtime) {
  auto session = highest_mutual({env.editions, model.editions, runtime.editions});
  if (!session) return std::nullopt;
  // An edition shared by all three is also shared by these two, so this result is never lower than
  // session. If environment and model offer "1" and "2" and the runtime offers "1", the session
  // gets "1" and the pair "2".
  auto env_model = highest_mutual({env.editions, model.editions});
  SessionFloor floor;
  // Copies session where needed, so this must come before the move below.
  floor.env_model_edition = env_model ? std::move(*env_model) : *session;
  floor.session_edition = std::move(*session);
  return floor;
}

bool has_capability(const CapabilityMap& capabilities, std::string_view name) {
  auto it = capabilities.find(std::string(name));
  return it != capabilities.end() && it->second == kCapabilityOn;
}

namespace detail {
korvex::core::v1::HandshakeRequest core_handshake_request(std::string_view component, CapabilityMap capabilities) {
  korvex::core::v1::HandshakeRequest request;
  request.set_protocol_generation(std::string(kProtocolGeneration));
  *request.mutable_peer_info() = peer_info(component);
  request.mutable_capabilities()->swap(capabilities);
  for (std::string_view edition : kSupportedEditions) request.add_supported_workflow_editions(std::string(edition));
  return request;
}
}  // namespace detail

}  // namespace korvex_proto
