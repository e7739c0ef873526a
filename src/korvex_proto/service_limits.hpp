// Settings every server and client of the environment and model services
// shares: the largest message either side encodes or decodes, and no message
// compression in either direction.
#pragma once

#include <cstddef>

namespace grpc {
class ServerBuilder;
class ChannelArguments;
}  // namespace grpc

namespace korvex_proto {

// 256 MiB. A message of exactly this size is accepted; one byte more is
// refused by the gRPC layer (status RESOURCE_EXHAUSTED from gRPC C++).
inline constexpr std::size_t kMaxGrpcMessageBytes = 268435456;

// Sets both message-size limits to kMaxGrpcMessageBytes, sends uncompressed
// and accepts no compressed messages.
void apply_message_limits(grpc::ServerBuilder& builder);
void apply_message_limits(grpc::ChannelArguments& args);

}  // namespace korvex_proto
