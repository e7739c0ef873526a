// Short forms for the failures the wire conversions return.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"

namespace korvex_grpc::wire {

// Wraps an error text as a failed result that converts to any tl::expected with ProtocolError, so
// a conversion can return it directly. The three helpers differ in the kind of ProtocolError they
// build.
inline tl::unexpected<ProtocolError> encode_fail(std::string text) {
  return tl::unexpected(ProtocolError::encode(std::move(text)));
}
inline tl::unexpected<ProtocolError> decode_fail(std::string text) {
  return tl::unexpected(ProtocolError::decode(std::move(text)));
}
inline tl::unexpected<ProtocolError> length_fail(std::string text) {
  return tl::unexpected(ProtocolError::length_mismatch(std::move(text)));
}

}  // namespace korvex_grpc::wire
