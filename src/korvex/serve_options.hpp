// The serving options the endpoint layer hands out (what the Python
// ServeOptions class and the model serving options build), and their copy
// into the transport layer's record that servers read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvex_base/duration.hpp"
#include "korvex_grpc/lifecycle/serve_options.hpp"

namespace korvex::serve_options {

struct ServeOptions {
  std::optional<std::uint64_t> max_concurrent_requests;
  std::optional<std::string> token;
  std::optional<korvex_base::Duration> idle_timeout;
  std::optional<korvex_base::Duration> drain_timeout;
  std::optional<korvex_base::Duration> close_timeout;
  bool allow_remote_shutdown = false;

  bool operator==(const ServeOptions&) const = default;
};

// Field by field; a present but empty token becomes none.
korvex_grpc::lifecycle::ServeOptions to_transport(const ServeOptions& options);

}  // namespace korvex::serve_options
