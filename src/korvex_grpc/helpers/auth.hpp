// Bearer tokens on both sides of a call: the client attaches the raw token
// under the "authorization" metadata key (refusing tokens metadata cannot
// carry), and servers compare what callers present in constant time.
#pragma once

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"

namespace grpc {
class ClientContext;
class ServerContextBase;
}  // namespace grpc

namespace korvex_grpc::helpers::auth {

inline constexpr const char* kAuthorizationKey = "authorization";

// True for an empty expected token (the endpoint has none). Otherwise equal
// length and equal bytes, compared without an early exit so the time taken
// depends only on the length.
bool bearer_token_matches(std::string_view expected, std::string_view presented);

// gRPC carries a metadata value only as printable ASCII (bytes 32 to 126);
// anything else (tab, other control bytes, bytes 128 and up) is refused with
// Transport(InvalidAddress("invalid token")) before any call is made.
tl::expected<void, error::Error> check_token_for_metadata(std::string_view token);

// Checks the token and, when it is not empty, adds it to the call's metadata.
tl::expected<void, error::Error> attach_token(grpc::ClientContext& context, std::string_view token);

// What a server compares: the metadata value, or empty text when the key is
// absent or its value holds a byte other than tab and 32 to 126.
std::string_view presented_token(std::optional<std::string_view> metadata_value);

// The first "authorization" value the caller sent, as presented_token reads
// it, checked against `expected` with bearer_token_matches.
bool caller_authorized(const grpc::ServerContextBase& context, std::string_view expected);

}  // namespace korvex_grpc::helpers::auth
