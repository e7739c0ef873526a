// A connect that keeps trying until its caller gives up (a client with a
// connect timeout, waiting for an endpoint still starting) records its failed
// attempts here; the caller, whose own deadline ended it, reports the last.
#pragma once

#include <optional>

#include "korvex/error.hpp"
#include "korvex_grpc/env/client_channel.hpp"

namespace korvex {

using ConnectAttempts = korvex_grpc::env::client::ConnectAttempts;

// The endpoint error of the last failed attempt, a Connection error naming
// the address and the reason ("failed to connect to tcp://127.0.0.1:1
// (connection refused)"); none while no attempt has failed.
std::optional<error::Error> last_connect_failure(const ConnectAttempts& attempts);

}  // namespace korvex
