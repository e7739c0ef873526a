// The served-environment interface of the environment service: what the
// server asks of the environment it serves (its contract and lane count, and
// reset, step and render on wire messages), implemented by the wire adapters
// over a vector environment or over one single environment per lane.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/env/v1/env.pb.h"
#include "korvex_base/async/idle_poller.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_spaces/contract.hpp"

namespace korvex_grpc::env {

// A successful operation: the wire reply and the timings the environment
// measured for it (no endpoint total: the server measures that itself).
template <typename Response>
struct EnvReply {
  Response response;
  korvex_proto::EndpointPhases phases;
};

template <typename Response>
using EnvResult = tl::expected<EnvReply<Response>, error::EnvError>;

// The operations are coroutines: each holds its request and whatever it
// borrows of the environment until it completes, may be resumed on any thread
// (the server's poller, or the thread that completed the operation's last
// wait, a lane thread included), and must not block that thread (work that
// blocks belongs on a blocking pool or the environment's own threads). The
// server starts concurrent lane operations in the order their requests
// arrived; an implementation that queues work per lane queues it before its
// operation first suspends, so each lane receives its work in that order.
template <typename Response>
using EnvOperation = asio::awaitable<EnvResult<Response>>;

using FinalEpisodes = std::vector<korvex::env::v1::EpisodeMetadata>;

// Shared by every task of the server at once (the Join session, its lane
// tasks, the owner's close hook): every member must be safe to call
// concurrently; implementations serialise internally where they need to.
class Environment {
 public:
  virtual ~Environment() = default;

  // Fixed for the environment's life, read in place.
  virtual const korvex_spaces::EnvContract& contract() const = 0;
  virtual std::size_t num_envs() const = 0;
  // True when step and reset requests may name a subset of lanes and be
  // served lane by lane, independently of each other (a lane endpoint); the
  // server then runs such requests concurrently. Fixed per implementation.
  virtual bool steps_lanes() const = 0;

  virtual EnvOperation<korvex::env::v1::ResetResponse> reset(korvex::env::v1::ResetRequest request) = 0;
  virtual EnvOperation<korvex::env::v1::StepResponse> step(korvex::env::v1::StepRequest request) = 0;
  virtual EnvOperation<korvex::env::v1::RenderResponse> render(korvex::env::v1::RenderRequest request) = 0;
  // The episodes the close ended. Never called by the server itself: its
  // owner calls it once, after the server has drained.
  virtual asio::awaitable<tl::expected<FinalEpisodes, error::EnvError>> close() = 0;
  // What the owner reports when that close outran its time limit, given the
  // timeout's text: an environment of several parts names those still
  // closing. Called at most once, while the close may still be running.
  virtual std::string late_close_text(std::string timeout_text) const { return timeout_text; }

  // The server's request events, offered once it serves this environment: an
  // implementation whose own threads sleep until a request reaches them may
  // poll these events on such a thread instead, so that a request starts on
  // the thread that runs it. Ignoring the offer is always correct.
  virtual void offer_idle_poller(std::shared_ptr<korvex_base::async::IdlePoller> poller) { (void)poller; }
};

}  // namespace korvex_grpc::env
