// Conversions of the environment error between its transport form and the
// wire message carried as the error kind of a Join response.
#pragma once

#include "korvex/env/v1/env.pb.h"
#include "korvex_grpc/error.hpp"

namespace korvex_grpc::env::wire {

// Wire codes without a variant decode as Unspecified; the recoverable flag is
// the peer's; an empty debug info is none; interrupted episodes are dropped.
error::EnvError proto_error_to_env_error(const korvex::env::v1::EnvError& wire);

// An absent debug info is written as empty text; no interrupted episodes.
korvex::env::v1::EnvError env_error_to_proto(const error::EnvError& e);

}  // namespace korvex_grpc::env::wire
