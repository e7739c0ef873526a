// Forked processes and the transport, for the layers above that reach gRPC
// only through this library: whether this process may use gRPC at all, and
// which process generation it is.
#pragma once

#include "korvex_grpc/fork_watch.hpp"

namespace korvex::process_fork {

using korvex_grpc::fork_generation;
using korvex_grpc::transport_inherited_from_parent;
using korvex_grpc::TransportUse;
using korvex_grpc::wait_for_let_go_calls;
using korvex_grpc::watch_forks;

}  // namespace korvex::process_fork
