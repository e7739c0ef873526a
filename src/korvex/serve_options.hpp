// The serving options the endpoint layer hands out (what the Python
// ServeOptions class and the model serving options build). They share the
// transport record's layout field for field, so the endpoint record is that
// record; to_transport() applies the one rule between the two.
#pragma once

#include "korvex_grpc/lifecycle/serve_options.hpp"

namespace korvex::serve_options {

using ServeOptions = korvex_grpc::lifecycle::ServeOptions;

// A present but empty token becomes none; every other field is copied.
korvex_grpc::lifecycle::ServeOptions to_transport(const ServeOptions& options);

}  // namespace korvex::serve_options
