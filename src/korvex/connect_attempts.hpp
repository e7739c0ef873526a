// A connect that keeps trying until its caller gives up (a client with a
// connect timeout, waiting for an endpoint still starting) records its failed
// attempts here; the caller, whose own deadline ended it, reports the last.
// Also how a connect words a handshake the endpoint went away during.
#pragma once

#include <optional>
#include <string_view>

#include "korvex/error.hpp"
#include "korvex_grpc/env/client_channel.hpp"

namespace korvex {

using ConnectAttempts = korvex_grpc::env::client::ConnectAttempts;

// The endpoint error of the last failed attempt, a Connection error naming
// the address and the reason ("failed to connect to tcp://127.0.0.1:1
// (connection refused)"); none while no attempt has failed.
std::optional<error::Error> last_connect_failure(const ConnectAttempts& attempts);

// The endpoint error of a connect to `address` whose handshake failed with
// `failure`: when the endpoint went away during it, a Connection error naming
// the address and what happened ("failed to connect to tcp://127.0.0.1:5
// (the endpoint went away during the handshake: CANCELLED)"), as a refused
// connect is named; otherwise the failure as it is.
error::Error connect_handshake_error(korvex_grpc::error::Error failure, std::string_view address);

}  // namespace korvex
