// Starting a sandbox: resolve the effective spec, reap orphans, make sure the
// image exists, run the container, find its published port and wait until
// its environment service completes a handshake; a failed start stops the
// container it made and reports its state and logs.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_sandbox/docker/readiness.hpp"
#include "korvex_sandbox/options.hpp"
#include "korvex_sandbox/sandbox_error.hpp"
#include "korvex_sandbox/source_ref.hpp"

namespace korvex_sandbox {

struct RunResult {
  std::string requested_source;  // "gym://CartPole-v1" also for a bare id
  std::string resolved_source;   // names the pinned commit of a Hugging Face source
  std::string address;           // "tcp://127.0.0.1:{port}"
  std::string container_id;      // as `docker run` printed it, trimmed

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// Blocks the calling thread on a runtime of its own for the whole start.
tl::expected<RunResult, SandboxError> start_env(EnvironmentSourceRef source, SandboxOptions options,
                                                docker::ReadinessBounds readiness = {});

// The body of start_env; every docker command inside blocks the thread that
// runs it. Must run on a strand.
asio::awaitable<tl::expected<RunResult, SandboxError>> start_env_async(EnvironmentSourceRef source,
                                                                       SandboxOptions options,
                                                                       docker::ReadinessBounds readiness = {});

}  // namespace korvex_sandbox
