// What configures a server of either service: bearer token, idle, drain and
// close timeouts, the remote-shutdown permission and the model server's
// per-stream request concurrency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvex_base/duration.hpp"

namespace korvex_grpc::lifecycle {

struct ServeOptions {
  // Model server only: model requests of one Join stream answered at once.
  std::optional<std::uint64_t> max_concurrent_requests;
  // Absent: every caller is accepted.
  std::optional<std::string> token;
  // Absent: never shut down for idleness.
  std::optional<korvex_base::Duration> idle_timeout;
  // How long a stopping server keeps serving the streams it has.
  std::optional<korvex_base::Duration> drain_timeout;
  // Limit on the close hook that runs after the server stopped.
  std::optional<korvex_base::Duration> close_timeout;
  bool allow_remote_shutdown = false;

  bool operator==(const ServeOptions&) const = default;
};

// max_concurrent_requests as the model server applies it: 32 when absent, and
// at least 1.
std::uint64_t concurrent_request_limit(const ServeOptions& options);

}  // namespace korvex_grpc::lifecycle
