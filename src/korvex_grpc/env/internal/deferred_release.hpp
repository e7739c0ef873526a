// Lets go of gRPC objects away from gRPC's own threads. A call's context
// holds its channel; when a callback drops the last reference to a channel,
// the channel shuts down the completion queue that the callback's thread is
// serving, which gRPC does not survive. Objects handed here are dropped on a
// thread of their own instead.
#pragma once

#include <memory>

namespace korvex_grpc::env::client {

// Drops the reference soon, on the release thread.
void release_outside_grpc(std::shared_ptr<void> object);

}  // namespace korvex_grpc::env::client
