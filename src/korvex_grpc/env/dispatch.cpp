/*
 * Turns one Join request into its reply through one arm per request kind, all sharing a Call that
 * carries the environment, the tracker and the reply under construction. Reset, step and render
 * read what they need from the request, move it into the environment operation and await that
 * under the deadline. Reset and step then wait for their turn, lock the episode tracker and fold
 * the outcome into it; close uses the tracker alone. An arm reports a failure by writing the error
 * kind into the reply, and the handler adds the timings last.
 */
#include "korvex_grpc/env/dispatch.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/env/deadline.hpp"
#include "korvex_grpc/env/payload_size.hpp"
#include "korvex_grpc/env/wire_error.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_proto/negotiation.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
namespace log = korvex_base::log;
using error::EnvError;
using error::EnvErrorCode;

// The result is a log label, used for the request_kind field of the span; dispatch itself switches
// on the kind again.
std::string_view request_kind_name(const pb::JoinRequest& request) {
  switch (request.kind_case()) {
    case pb::JoinRequest::kReset: return "reset";
    case pb::JoinRequest::kStep: return "step";
    case pb::JoinRequest::kRender: return "render";
    case pb::JoinRequest::kClose: return "close";
    case pb::JoinRequest::kConfigure: return "configure";
    case pb::JoinRequest::KIND_NOT_SET: break;
  }
  return "empty";
}

std::string_view response_kind_name(const pb::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::JoinResponse::kReset: return "reset_ok";
    case pb::JoinResponse::kStep: return "step_ok";
    case pb::JoinResponse::kRender: return "render_ok";
    case pb::JoinResponse::kClose: return "close_ok";
    case pb::JoinResponse::kConfigure: return "configure_ok";
    case pb::JoinResponse::kError: return "error";
    case pb::JoinResponse::KIND_NOT_SET: break;
  }
  return "empty";
}

namespace {

constexpr std::string_view kEmptyRequestText =
    "empty or unrecognized Join request (a newer-edition arm this build does not implement?)";

// What one request works on besides the environment and the tracker.
struct Call {
  // Apart from `stop`, which is the caller's, what is referenced here lives in, or is kept alive
  // by, the frame of handle_env_request, so a Call must not outlive that coroutine. That function
  // also fills the fields by position, so their order matters.
  Environment& env;
  korvex_base::async::AsyncMutexed<EpisodeTracker>& tracker;
  bool lanes;
  const std::optional<TrackerTurn>& turn;
  std::chrono::steady_clock::time_point arrived;
  log::Span span;
  pb::JoinResponse& response;
  // Gathered here and copied into the reply at the end of handle_env_request. Both failure helpers
  // clear it, so an error reply carries no environment timings.
  korvex_proto::EndpointPhases phases;
  const StopEndedWorkers* stop = nullptr;
  // The operation failed as part of the server's stop: no reply.
  bool stopping = false;

  // The tracker, once every earlier request on a shared lane has folded its
  // outcome into it.
  asio::awaitable<korvex_base::async::AsyncMutexed<EpisodeTracker>::Locked> lock_tracker() {
    if (turn) {
      // The wait comes before the lock is taken. Waiting with the lock held would deadlock, since
      // an earlier request needs the same lock before its own `done` is signalled.
      for (const auto& earlier : turn->after) co_await earlier.cancelled();
    }
    co_return co_await tracker.lock();
  }

  // Logs inside the request's span, then selects the error arm of the reply, which discards a
  // reply arm set before it.
  void fail(std::string_view event, const EnvError& e) {
    {
      log::SpanGuard in(span);
      KVX_ERROR(kServerLogTarget, "{}", event, log::field("error", error::to_string(e)));
    }
    phases = {};
    *response.mutable_error() = wire::env_error_to_proto(e);
  }

  // The environment operation `op` failed. The signal that stops a server
  // in a terminal (Ctrl-C, or SIGTERM sent to the process group) reaches the
  // environment's own worker processes as well, and the operation under way
  // then fails with them: that failure is the stop's, answered as the stop
  // (no reply; the call ends with the server's shutdown), not as a fault of
  // the environment's. Any other failure is `fail`'s.
  asio::awaitable<void> fail_operation(std::string_view op, const EnvError& e) {
    // The awaited question is asked last, and only for a failure that ended the workers. A null
    // `stop` or an empty function counts as no, so the failure is then reported normally.
    if (e.workers_ended && stop && *stop && co_await (*stop)()) {
      // The reply is left without a kind; handle_env_request tests this flag and returns nothing.
      stopping = true;
      log::SpanGuard in(span);
      KVX_INFO(kServerLogTarget,
               "env {} ended by the server's stop: the signal that stopped the server reached the environment's "
               "worker processes too",
               op, log::field("error", error::to_string(e)));
      co_return;
    }
    fail(fmt::format("env {} failed", op), e);
  }

  // Takes the numeric wire code directly instead of an EnvError and, unlike `fail`, writes no log
  // event.
  void fail_wire(std::int32_t code, bool recoverable, std::string message) {
    phases = {};
    auto* e = response.mutable_error();
    e->set_code(static_cast<pb::EnvErrorCode>(code));
    e->set_is_recoverable(recoverable);
    e->set_message(std::move(message));
  }
};

// Signals the request's turn as over however the handler is left.
struct TurnDone {
  const std::optional<TrackerTurn>& turn;
  ~TurnDone() {
    // Runs on early returns and exceptions as well. Without it, a later request that names one of
    // these lanes would wait in lock_tracker without end.
    if (turn) turn->done.cancel();
  }
};

std::uint64_t infos_len(bool has, const korvex::spaces::v1::MetaMap& infos) { return has ? meta_map_len(&infos) : 0; }

// Validates, runs the environment's reset, then starts one tracked episode per reset lane. A
// request that fails before the tracker step leaves the running episodes as they were.
asio::awaitable<void> reset_arm(Call& call, pb::ResetRequest request) {
  const std::uint64_t num_envs = call.env.num_envs();
  if (auto invalid = check_reset_request(request, num_envs)) {
    call.fail("env reset failed", *invalid);
    co_return;
  }
  // The request moves whole into the environment; the tracker needs these after.
  // The episode ids are the tracker's alone, so they are taken, not copied.
  std::vector<std::uint32_t> indices(request.env_indices().begin(), request.env_indices().end());
  std::vector<std::int64_t> seeds(request.seeds().begin(), request.seeds().end());
  google::protobuf::RepeatedPtrField<std::string> ids;
  // Must follow check_reset_request, which counts the ids; after the swap the request holds none.
  ids.Swap(request.mutable_episode_ids());
  // Read before the call below, because the request is moved from within the same argument list,
  // whose evaluation order is unspecified.
  const std::uint64_t timeout_ms = request.timeout_ms();

  auto result = co_await run_env_op_with_deadline("env.reset", timeout_ms, call.env.reset(std::move(request)), call.span,
                                                 call.arrived);
  if (!result) {
    co_await call.fail_operation("reset", result.error());
    co_return;
  }
  call.phases = result->phases;
  pb::ResetResponse& reply = *call.response.mutable_reset();
  reply = std::move(result->response);

  const auto lanes = request_lanes(indices, num_envs);
  {
    auto tracker = co_await call.lock_tracker();
    // Seeds and ids match lanes by position. Only a partial reset has its lengths checked, so a
    // full reset of 3 lanes with the single seed 5 gives lane 0 that seed and leaves lanes 1 and 2
    // without one.
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      std::optional<std::int64_t> seed;
      if (k < seeds.size()) seed = seeds[k];
      tracker->start_episode(lanes[k], seed,
                             k < static_cast<std::size_t>(ids.size()) ? std::move(*ids.Mutable(static_cast<int>(k)))
                                                                      : std::string());
    }
    log::SpanGuard in(call.span);
    KVX_DEBUG(kServerLogTarget, "env reset completed",
              log::field("obs_bytes", space_value_len(reply.has_observation() ? &reply.observation() : nullptr)),
              log::field("info_bytes", infos_len(reply.has_infos(), reply.infos())),
              log::field("episode_count", lanes.size()));
  }
}

// Keeps the environment's reply in a local until it has been validated against the tracker. A
// contract violation therefore changes neither the tracker nor the reply's step arm, although the
// environment has already taken the step.
asio::awaitable<void> step_arm(Call& call, pb::StepRequest request) {
  const bool named = request.env_indices_size() > 0;
  const std::uint64_t num_envs = call.env.num_envs();
  const bool next_step = call.env.contract().autoreset_mode == korvex_spaces::AutoresetMode::NEXT_STEP;
  // Naming lanes needs the session's lane flag, even if the list names every lane. The request is
  // refused before the operation is created.
  if (named && !call.lanes) {
    {
      log::SpanGuard in(call.span);
      KVX_ERROR(kServerLogTarget, "StepRequest.env_indices set but this env does not step lanes");
    }
    *call.response.mutable_error() = wire::env_error_to_proto(EnvError::make(
        EnvErrorCode::Unsupported, "subset stepping (StepRequest.env_indices) is not supported by this environment"));
    co_return;
  }
  if (named) {
    // Only a named list needs checking; an empty one stands for all lanes.
    if (auto invalid = check_subset_step(request, num_envs)) {
      call.fail("env step failed", *invalid);
      co_return;
    }
  }
  std::vector<std::uint32_t> indices(request.env_indices().begin(), request.env_indices().end());
  // The episode ids are the tracker's alone (environments never read them), so
  // they are taken rather than copied on every step.
  google::protobuf::RepeatedPtrField<std::string> ids;
  ids.Swap(request.mutable_episode_ids());
  const std::uint64_t timeout_ms = request.timeout_ms();

  auto result = co_await run_env_op_with_deadline("env.step", timeout_ms, call.env.step(std::move(request)), call.span,
                                                 call.arrived);
  if (!result) {
    co_await call.fail_operation("step", result.error());
    co_return;
  }
  pb::StepResponse reply = std::move(result->response);
  // Echoes the lanes in request order, from the copy made before the request was moved, since
  // rewards and masks are matched to lanes by position.
  if (named) reply.mutable_env_indices()->Assign(indices.begin(), indices.end());
  const auto lanes = request_lanes(indices, num_envs);

  // Held from validation to the end of the update, so the tracker state that was checked is the
  // state that gets changed.
  auto tracker = co_await call.lock_tracker();
  if (auto violation = validate_step_lanes(reply, lanes, next_step, *tracker)) {
    call.fail("env step contract violation", *violation);
    co_return;
  }
  // The ids are used only for lanes whose step carries an autoreset observation; the others ignore
  // theirs.
  apply_step_to_tracker(reply, lanes, next_step, ids, *tracker);
  {
    log::SpanGuard in(call.span);
    KVX_TRACE(kServerLogTarget, "env step completed",
              log::field("obs_bytes", space_value_len(reply.has_observation() ? &reply.observation() : nullptr)),
              log::field("info_bytes", infos_len(reply.has_infos(), reply.infos())),
              log::field("lanes", lanes.size()), log::field("completed_episodes", reply.completed_episodes_size()));
  }
  call.phases = result->phases;
  *call.response.mutable_step() = std::move(reply);
}

// Leaves the tracker alone, so unlike the reset and step arms it does not wait for earlier
// requests after its operation.
asio::awaitable<void> render_arm(Call& call, pb::RenderRequest request) {
  const std::uint64_t timeout_ms = request.timeout_ms();
  auto result =
      co_await run_env_op_with_deadline("env.render", timeout_ms, call.env.render(std::move(request)), call.span,
                                                 call.arrived);
  if (!result) {
    co_await call.fail_operation("render", result.error());
    co_return;
  }
  call.phases = result->phases;
  pb::RenderResponse& reply = *call.response.mutable_render();
  reply = std::move(result->response);
  log::SpanGuard in(call.span);
  KVX_DEBUG(kServerLogTarget, "env render completed",
            log::field("frame_bytes", reply.has_frame() ? reply.frame().size() : std::size_t{0}));
}

// Ends the tracked episodes without calling the environment or applying a deadline. The
// environment's own close belongs to the server's owner.
asio::awaitable<void> close_arm(Call& call) {
  auto tracker = co_await call.lock_tracker();
  auto episodes = tracker->complete_all("client close");
  // Selects the close arm even when there are no episodes, so the client still gets a close reply.
  auto* reply = call.response.mutable_close();
  reply->mutable_final_episodes()->Reserve(static_cast<int>(episodes.size()));
  for (auto& e : episodes) *reply->add_final_episodes() = std::move(e);
}

void configure_arm(Call& call, const pb::ConfigureEnvRequest& request) {
  const std::string& edition = request.selected_workflow_edition();
  // An empty edition means the client pinned none, and is accepted.
  if (edition.empty() || korvex_proto::is_supported_edition(edition)) {
    // Touching the arm is enough: an empty configure message is the success reply.
    call.response.mutable_configure();
    return;
  }
  std::string implemented = "[";
  for (const auto& e : korvex_proto::supported_workflow_editions()) {
    // A size above 1 means something already follows the opening bracket, so the separator goes
    // between entries and not before the first.
    if (implemented.size() > 1) implemented += ", ";
    implemented += korvex_base::quoted(e);
  }
  implemented += "]";
  call.fail_wire(2, false,
                 fmt::format("runtime pinned this env to workflow edition {}, which this env build does not implement "
                             "(implements {})",
                             korvex_base::quoted(korvex_base::shortened(edition)), implemented));
}

}  // namespace

asio::awaitable<std::optional<pb::JoinResponse>> handle_env_request(std::shared_ptr<Environment> env,
                                                                    SharedTracker tracker, pb::JoinRequest request,
                                                                    bool lanes, std::optional<TrackerTurn> turn,
                                                                    std::chrono::steady_clock::time_point arrived,
                                                                    const StopEndedWorkers* stop) {
  // Separate from `arrived`: the endpoint total starts here, the deadline at arrival. A request
  // that arrives at 0 ms, starts at 30 and ends at 50 reports 20 ms, yet with a timeout of 40 it
  // is late.
  const auto start = std::chrono::steady_clock::now();
  // Declared before the other locals that matter, so it is destroyed after them, while the `turn`
  // parameter it refers to is still alive.
  TurnDone turn_done{turn};
  pb::JoinResponse response;
  Call call{*env,
            *tracker,
            lanes,
            turn,
            arrived,
            log::Span(log::Level::Info, kServerLogTarget, "korvex.grpc.server.handle_request",
                      log::peer_field("request_id", request.request_id()),
                      log::field("request_kind", request_kind_name(request))),
            response,
            {},
            stop};
  response.set_request_id(request.request_id());

  switch (request.kind_case()) {
    case pb::JoinRequest::kReset:
      co_await reset_arm(call, std::move(*request.mutable_reset()));
      break;
    case pb::JoinRequest::kStep:
      co_await step_arm(call, std::move(*request.mutable_step()));
      break;
    case pb::JoinRequest::kRender:
      co_await render_arm(call, std::move(*request.mutable_render()));
      break;
    case pb::JoinRequest::kClose:
      co_await close_arm(call);
      break;
    case pb::JoinRequest::kConfigure:
      configure_arm(call, request.configure());
      break;
    case pb::JoinRequest::KIND_NOT_SET:
      call.fail_wire(5, true, std::string(kEmptyRequestText));
      break;
  }
  // Comes before the timings, as there is no reply to put them on.
  if (call.stopping) co_return std::nullopt;

  // Set on error replies too, and includes the wait for the tracker.
  response.set_endpoint_total_ns(korvex_proto::elapsed_ns(start));
  const auto& p = call.phases;
  // A phase of zero counts as not measured and stays unset. Lane skew is optional instead, so a
  // measured zero is still sent.
  if (p.decode_ns != 0) response.set_decode_ns(p.decode_ns);
  if (p.user_ns != 0) response.set_user_ns(p.user_ns);
  if (p.encode_ns != 0) response.set_encode_ns(p.encode_ns);
  if (p.queue_ns != 0) response.set_queue_ns(p.queue_ns);
  if (p.lane_skew_ns) response.set_lane_skew_ns(*p.lane_skew_ns);

  // The explicit test keeps the payload size from being computed when the event would not be
  // written.
  if (log::enabled(log::Level::Debug, kServerLogTarget)) {
    log::SpanGuard in(call.span);
    KVX_DEBUG(kServerLogTarget, "env join response prepared", log::field("response_kind", response_kind_name(response)),
              log::field("payload_bytes", join_response_payload_bytes(response)));
  }
  co_return std::move(response);
}

}  // namespace korvex_grpc::env
