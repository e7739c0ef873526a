// Waiting for a sandbox container's environment service: handshake attempts
// with the environment client, each bounded by a timer, repeated with a pause
// until one succeeds, the container stops, a handshake is refused, or the
// deadline passes.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox::docker {

struct ReadinessBounds {
  korvex_base::Duration deadline = korvex_base::Duration::from_secs(30);
  korvex_base::Duration attempt = korvex_base::Duration::from_secs(2);
  korvex_base::Duration pause = korvex_base::Duration::from_millis(300);
};

// One connect and handshake against `address` with no token; the client's
// error text on failure. Runs on the caller's executor, which must be a strand.
asio::awaitable<tl::expected<void, StepError>> readiness_attempt(std::string address);

// Success once an attempt succeeds. Failures: "sandbox container did not
// respond within {seconds} seconds", "sandbox container exited before ready
// ({summary})", or the client's error (a refused handshake at once, others
// at the deadline). Asks docker about the container after each failed attempt.
asio::awaitable<tl::expected<void, StepError>> wait_for_ready(std::string address, std::string container_id,
                                                              ReadinessBounds bounds = {});

}  // namespace korvex_sandbox::docker
