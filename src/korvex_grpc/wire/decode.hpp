// Decoding of wire messages from their bytes with the protocol's checks and
// error texts: wire types of known fields, varints, lengths, UTF-8 strings and
// a nesting budget of 100 levels below the outermost message. A malformed
// message is refused as a whole.
#pragma once

#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"

namespace korvex_grpc::wire {

using ::korvex_grpc::error::ProtocolError;

// Nested messages, map entries and groups allowed below the outermost message.
inline constexpr int kDecodeNestingBudget = 100;

// What the decoder knows of one message type's fields, built once per type.
struct DecodeRules;
const DecodeRules& decode_rules(const google::protobuf::Descriptor* type);

// Replaces `out` with the message in `bytes`. A failure is a DecodeError
// "failed to decode Protobuf message: " followed by one "Message.field: "
// segment per enclosing field, innermost first, and the fault ("invalid
// varint", "buffer underflow", "recursion limit reached", "invalid string
// value: data is not UTF-8 encoded", ...); `out` is then left cleared.
tl::expected<void, ProtocolError> decode_message(std::string_view bytes, google::protobuf::Message& out);
tl::expected<void, ProtocolError> decode_message(std::string_view bytes, google::protobuf::Message& out,
                                                 const DecodeRules& rules);

// The same over a received gRPC message, read in place from its slices. The
// buffer is left as it was.
tl::expected<void, ProtocolError> decode_message(grpc::ByteBuffer& bytes, google::protobuf::Message& out,
                                                 const DecodeRules& rules);

// The rules of `M`, looked up once.
template <typename M>
const DecodeRules& decode_rules_of() {
  static const DecodeRules& rules = decode_rules(M::descriptor());
  return rules;
}

template <typename M>
tl::expected<void, ProtocolError> decode_into(grpc::ByteBuffer& bytes, M& out) {
  return decode_message(bytes, out, decode_rules_of<M>());
}

template <typename M>
tl::expected<void, ProtocolError> decode_into(std::string_view bytes, M& out) {
  return decode_message(bytes, out, decode_rules_of<M>());
}

template <typename M>
tl::expected<M, ProtocolError> decode_message_as(std::string_view bytes) {
  M out;
  if (auto ok = decode_into(bytes, out); !ok) return tl::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace korvex_grpc::wire
