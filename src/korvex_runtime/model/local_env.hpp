// The runtime driver's environment in a local run: step, reset and close
// over one connected, handshaken environment client. Copies share the client
// and may run at once; each exchange carries its own request id and its own
// reply timings.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_grpc/env/client.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_runtime/error.hpp"
#include "korvex_runtime/runtime_env.hpp"

namespace korvex_runtime::model {

// Whether a failed environment exchange may be retried: the environment's or
// model's own flag; a timeout; an unavailable transport or a
// DEADLINE_EXCEEDED status. Everything else is final.
bool env_error_recoverable(const korvex_grpc::error::Error& error);

class EnvClientRuntimeEnv {
 public:
  explicit EnvClientRuntimeEnv(std::shared_ptr<korvex_grpc::env::EnvClient> client) : client_(std::move(client)) {}

  asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>> step(korvex::env::v1::StepRequest request);
  asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>> reset(korvex::env::v1::ResetRequest request);
  // A close request on an open Join stream ("client close"), then the client
  // is closed locally and the end of the stream awaited (see
  // release_env_client); the final episodes are discarded. The timer's or the
  // transport error's display text on failure.
  asio::awaitable<tl::expected<void, std::string>> close(korvex_base::Duration timeout);

 private:
  std::shared_ptr<korvex_grpc::env::EnvClient> client_;
};

static_assert(RuntimeEnv<EnvClientRuntimeEnv>);

// Lets go of the client's Join stream, if it still has one, without a close
// request, and waits at most `timeout` until the server has ended the call:
// the server frees its one Join slot before it ends a call, so the next run
// against the same endpoint is admitted at once.
asio::awaitable<void> release_env_client(korvex_grpc::env::EnvClient& client, korvex_base::Duration timeout);

}  // namespace korvex_runtime::model
