/*
 * Puts the same message-size cap and no-compression rule on a gRPC server builder and on client
 * channel arguments, so that both ends agree on what may cross the wire; call it before the server
 * or channel is built from them.
 */
#include "korvex_proto/service_limits.hpp"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

namespace korvex_proto {

namespace {
// gRPC's size setters take an int. 268435456 fits in a 32-bit one, and the round trip in the
// assertion stops the build if a larger cap would not.
constexpr int kLimit = static_cast<int>(kMaxGrpcMessageBytes);
static_assert(static_cast<std::size_t>(kLimit) == kMaxGrpcMessageBytes);
// Only the identity encoding; a peer's compressed message is refused rather
// than inflated past our limits.
constexpr int kIdentityOnly = 1 << GRPC_COMPRESS_NONE;
}  // namespace

void apply_message_limits(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kLimit);
  builder.SetMaxSendMessageSize(kLimit);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
}

void apply_message_limits(grpc::ChannelArguments& args) {
  args.SetMaxReceiveMessageSize(kLimit);
  args.SetMaxSendMessageSize(kLimit);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, kIdentityOnly);
}

}  // namespace korvex_proto
