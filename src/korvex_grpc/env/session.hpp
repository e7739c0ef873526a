// The Join session: one task per admitted Join stream that reads the requests
// in arrival order, has each answered by the dispatcher and queues the reply.
// On a lane endpoint, steps and resets naming lanes run as concurrent lane
// tasks; every other request first waits for them and then runs alone. When
// the stream ends the session settles the episodes still open and frees the
// Join slot.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "korvex_grpc/env/dispatch.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/env/join_slot.hpp"
#include "korvex_grpc/env/join_stream.hpp"
#include "korvex_grpc/lifecycle/idle_shutdown.hpp"

namespace korvex_grpc::env {

// Runs to the end of the stream: a client that closes its side, a close
// request answered, a client gone, a message that is not a JoinRequest, or a
// server shutting down. Ends the call itself (OK; InvalidArgument after an
// undecodable message; Unavailable when the server is shutting down).
// `stop`, if set, decides as handle_env_request's.
asio::awaitable<void> run_join_session(JoinSlotGuard guard, std::shared_ptr<Environment> env, SharedTracker tracker,
                                       std::shared_ptr<JoinStream> stream,
                                       std::optional<lifecycle::ActivitySender> activity, bool lanes,
                                       StopEndedWorkers stop = {});

}  // namespace korvex_grpc::env
