/*
 * Carries a shared token from client to server and checks it there. attach_token validates before
 * it touches the context, so a refused token leaves the metadata unchanged. caller_authorized
 * looks the value up and passes it through presented_token to bearer_token_matches, so a missing
 * or malformed value turns into empty text and fails against a non-empty expected token.
 */
#include "korvex_grpc/helpers/auth.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

namespace korvex_grpc::helpers::auth {

bool bearer_token_matches(std::string_view expected, std::string_view presented) {
  if (expected.empty()) return true;
  // Also keeps presented[i] in range in the loop below.
  if (expected.size() != presented.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differing bits accumulate and are never cleared: 'a' (0x61) against 'c' (0x63) leaves 0x02
    // set whatever follows.
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(presented[i]);
  }
  // Keep the loop from being cut short by the optimiser.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

tl::expected<void, error::Error> check_token_for_metadata(std::string_view token) {
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) {
      return tl::unexpected(error::Error(error::TransportError::invalid_address("invalid token")));
    }
  }
  return {};
}

tl::expected<void, error::Error> attach_token(grpc::ClientContext& context, std::string_view token) {
  if (auto ok = check_token_for_metadata(token); !ok) return ok;
  if (!token.empty()) context.AddMetadata(kAuthorizationKey, std::string(token));
  return {};
}

std::string_view presented_token(std::optional<std::string_view> metadata_value) {
  if (!metadata_value) return {};
  for (char c : *metadata_value) {
    auto b = static_cast<unsigned char>(c);
    // Tab passes here although check_token_for_metadata refuses it on the sending side.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  return *metadata_value;
}

}  // namespace korvex_grpc::helpers::auth

namespace korvex_grpc::helpers::auth {

bool caller_authorized(const grpc::ServerContextBase& context, std::string_view expected) {
  const auto& metadata = context.client_metadata();
  std::optional<std::string_view> value;
  // The first value sent: find() may give any of several equal keys, the
  // lower bound is the earliest.
  if (auto it = metadata.lower_bound(kAuthorizationKey); it != metadata.end() && it->first == kAuthorizationKey) {
    // Built from pointer and length, and borrowed from the context's metadata.
    value = std::string_view(it->second.data(), it->second.size());
  }
  return bearer_token_matches(expected, presented_token(value));
}

}  // namespace korvex_grpc::helpers::auth
