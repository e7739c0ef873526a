/*
 * Serves separate lanes as one environment. A step or reset works out its lane list, submits one
 * request per entry, joins the replies in that same order, and gathers them into one native result
 * for the shared encoders. Position in the lane list ties everything together: action k, seed k
 * and reply k belong to entry k, whatever lane number it holds. Render goes to a single lane and
 * skips the fan-out. Timings from the lanes are folded into one record per reply.
 */
#include "korvex/env/wire/lane_adapter.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "korvex/env/lanes/internal/fold.hpp"
#include "korvex/env/wire/helpers.hpp"
#include "korvex/env/wire/phase_timing.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_proto/endpoint_phases.hpp"

namespace korvex::env::wire {

namespace pb = korvex::env::v1;
using Clock = std::chrono::steady_clock;
using korvex_grpc::env::EnvReply;
using korvex_grpc::env::EnvResult;
using korvex_proto::elapsed_ns;
using korvex_proto::EndpointPhases;
using lanes::LaneReply;
using lanes::PendingReply;

namespace {

// An empty request means the full vector: with 4 lanes it gives 0, 1, 2, 3. Named lanes keep the
// client's order, so {2, 0} stays {2, 0} and the reply's rows follow it.
std::vector<std::size_t> lane_list(const google::protobuf::RepeatedField<std::uint32_t>& indices, std::size_t lanes) {
  std::vector<std::size_t> out;
  if (indices.empty()) {
    out.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) out.push_back(i);
  } else {
    out.assign(indices.begin(), indices.end());
  }
  return out;
}

// Awaits the replies one after another in submission order. A lane that finishes early just waits
// its turn, so reply k always matches lane list entry k.
template <typename Result>
asio::awaitable<std::vector<LaneReply<Result>>> join_in_order(std::vector<PendingReply<Result>> pending) {
  std::vector<LaneReply<Result>> replies;
  replies.reserve(pending.size());
  for (auto& p : pending) replies.push_back(co_await lanes::await_reply(std::move(p)));
  co_return replies;
}

// Picks the failure that stands first in the lane list, not the one that happened first. Its error
// is moved out, so the replies must not be used afterwards; failures further down the list are not
// reported.
template <typename Result>
std::optional<EnvError> first_failure(std::vector<LaneReply<Result>>& replies) {
  for (auto& r : replies) {
    if (!r) return env_runtime_error_to_env_error(std::move(r.error()));
  }
  return std::nullopt;
}

// Queue time and lane skew are set from the folded record after the split, which is given the
// adapter's own times and the wall time.
EndpointPhases lane_phases(std::uint64_t adapter_decode, std::uint64_t wall, const EndpointPhases& folded,
                           std::uint64_t adapter_encode) {
  EndpointPhases out = split_phases(adapter_decode, wall, folded, adapter_encode);
  out.queue_ns = folded.queue_ns;
  out.lane_skew_ns = folded.lane_skew_ns;
  return out;
}

}  // namespace

WireLaneAdapter::WireLaneAdapter(lanes::LaneEnv lane_env, korvex_spaces::ValidationPolicy policy)
    : lane_env_(std::move(lane_env)), conformance_(policy) {}

korvex_grpc::env::EnvOperation<pb::StepResponse> WireLaneAdapter::step(pb::StepRequest request) {
  const auto start = Clock::now();
  const std::vector<std::size_t> lanes = lane_list(request.env_indices(), lane_env_.num_lanes());
  ConformanceWarnings warnings;
  // Expects one action per listed lane, not per lane of the endpoint: a step naming {2, 0} must
  // bring exactly 2 actions.
  auto actions = decode_actions(conformance_, lane_env_.action_space(),
                                request.has_action() ? &request.action() : nullptr, lanes.size(), warnings);
  if (!actions) co_return tl::unexpected(std::move(actions.error()));
  const std::uint64_t adapter_decode = elapsed_ns(start);

  const auto fan_out = Clock::now();
  const std::int64_t timeout = cap_timeout_ms(request.timeout_ms());
  std::vector<PendingReply<korvex_spaces::request::StepResult>> pending;
  pending.reserve(lanes.size());
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    // Indexing by k is in range because decode_actions fails unless it returns exactly
    // lanes.size() actions.
    pending.push_back(lane_env_.submit_step(lanes[k], std::move((*actions)[k]), timeout));
  }
  auto replies = co_await join_in_order(std::move(pending));
  // Covers the span from the first submission to the last reply, so it follows the slowest lane
  // rather than the sum of them.
  const std::uint64_t wall = elapsed_ns(fan_out);
  // Looked at after the join, so each reply has been awaited before an error goes out. One failed
  // lane fails the whole step, and the other lanes' results are dropped.
  if (auto failure = first_failure(replies)) co_return tl::unexpected(std::move(*failure));

  types::StepResult result;
  result.observations.reserve(replies.size());
  result.rewards.reserve(replies.size());
  std::vector<std::optional<korvex_spaces::MetaMap>> infos;
  infos.reserve(replies.size());
  std::vector<EndpointPhases> phases;
  phases.reserve(replies.size());
  std::vector<bool> done;
  done.reserve(replies.size());
  for (auto& reply : replies) {
    auto& r = reply->result;
    // A missing observation is skipped, not padded, which leaves the list short. The count check
    // in encode_step_response then fails the step: one missing out of 4 gives "env returned 3
    // observations for 4 envs".
    if (r.observation) result.observations.push_back(std::move(*r.observation));
    result.rewards.push_back(r.reward);
    result.terminated.push_back(r.terminated);
    result.truncated.push_back(r.truncated);
    infos.push_back(std::move(r.info));
    phases.push_back(reply->phases);
    // A lane counts as done on either flag; this list goes to batch_infos together with the infos
    // and must stay in the same order.
    done.push_back(r.terminated || r.truncated);
  }
  result.infos = lanes::batch_infos(std::move(infos), done);
  const auto encode_start = Clock::now();
  // Taken from the request, not from the expanded lane list, so a client that named no lanes gets
  // no indices back.
  std::vector<std::uint32_t> echoed(request.env_indices().begin(), request.env_indices().end());
  auto response = encode_step_response(conformance_, lane_env_.observation_space(), std::move(result), lanes.size(),
                                       std::move(warnings), std::move(echoed));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  const std::uint64_t adapter_encode = elapsed_ns(encode_start);

  co_return EnvReply<pb::StepResponse>{std::move(*response),
                                       lane_phases(adapter_decode, wall, lanes::fold_phases(phases), adapter_encode)};
}

korvex_grpc::env::EnvOperation<pb::ResetResponse> WireLaneAdapter::reset(pb::ResetRequest request) {
  const auto start = Clock::now();
  const std::vector<std::size_t> lanes = lane_list(request.env_indices(), lane_env_.num_lanes());
  std::optional<korvex_spaces::MetaMap> options;
  if (request.has_options()) options = korvex_grpc::wire::meta_map_from_proto(std::move(*request.mutable_options()));
  const std::uint64_t adapter_decode = elapsed_ns(start);

  const auto fan_out = Clock::now();
  const std::int64_t timeout = cap_timeout_ms(request.timeout_ms());
  std::vector<PendingReply<korvex_spaces::request::ResetResult>> pending;
  pending.reserve(lanes.size());
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    // Seeds go by position in the lane list, not by lane number.
    std::optional<std::int64_t> seed;
    // Seeds {7, 8} for lanes {5, 2, 0} give lane 5 seed 7, lane 2 seed 8 and lane 0 none. Seeds
    // beyond the lane list are ignored.
    if (k < static_cast<std::size_t>(request.seeds_size())) seed = request.seeds(static_cast<int>(k));
    // The options are not moved, because the next lane in the loop needs them too.
    pending.push_back(lane_env_.submit_reset(lanes[k], seed, options, timeout));
  }
  auto replies = co_await join_in_order(std::move(pending));
  const std::uint64_t wall = elapsed_ns(fan_out);
  if (auto failure = first_failure(replies)) co_return tl::unexpected(std::move(*failure));

  types::ResetResult result;
  result.observations.reserve(replies.size());
  std::vector<std::optional<korvex_spaces::MetaMap>> infos;
  infos.reserve(replies.size());
  std::vector<EndpointPhases> phases;
  phases.reserve(replies.size());
  for (auto& reply : replies) {
    auto& r = reply->result;
    // As in step, a missing observation shortens the list and makes the count check in
    // encode_reset_response fail.
    if (r.observation) result.observations.push_back(std::move(*r.observation));
    infos.push_back(std::move(r.info));
    phases.push_back(reply->phases);
  }

  const auto encode_start = Clock::now();
  // There are no terminated or truncated flags at a reset, so no done list is passed.
  result.infos = lanes::batch_infos(std::move(infos), std::nullopt);
  auto response = encode_reset_response(conformance_, lane_env_.observation_space(), std::move(result), lanes.size());
  if (!response) co_return tl::unexpected(std::move(response.error()));
  const std::uint64_t adapter_encode = elapsed_ns(encode_start);

  co_return EnvReply<pb::ResetResponse>{std::move(*response),
                                        lane_phases(adapter_decode, wall, lanes::fold_phases(phases), adapter_encode)};
}

korvex_grpc::env::EnvOperation<pb::RenderResponse> WireLaneAdapter::render(pb::RenderRequest request) {
  auto index = render_env_index(std::span<const std::uint32_t>(request.env_indices().data(),
                                                               static_cast<std::size_t>(request.env_indices_size())));
  if (!index) co_return tl::unexpected(std::move(index.error()));
  // With no lane named, lane 0 is rendered.
  const std::size_t lane = index->value_or(0);
  // The caller named a lane this endpoint does not have: its mistake, told
  // with the kind the other lane checks use, not as a failure of the server.
  if (lane >= lane_env_.num_lanes()) {
    co_return tl::unexpected(
        EnvError::make(korvex_grpc::error::EnvErrorCode::InvalidAction, lanes::lane_out_of_range(lane, lane_env_.num_lanes()).message));
  }

  const auto start = Clock::now();
  auto reply = co_await lane_env_.render(lane, cap_timeout_ms(request.timeout_ms()));
  const std::uint64_t wall = elapsed_ns(start);
  if (!reply) co_return tl::unexpected(env_runtime_error_to_env_error(std::move(reply.error())));

  const auto encode_start = Clock::now();
  pb::RenderResponse response = korvex_grpc::wire::render_result_to_proto(reply->result);
  const std::uint64_t adapter_encode = elapsed_ns(encode_start);

  // No decode time is measured for a render, so 0 is passed. With a single lane there is nothing
  // to fold, and its own phases are used directly.
  co_return EnvReply<pb::RenderResponse>{std::move(response), lane_phases(0, wall, reply->phases, adapter_encode)};
}

asio::awaitable<tl::expected<korvex_grpc::env::FinalEpisodes, EnvError>> WireLaneAdapter::close() {
  auto closed = co_await lane_env_.close(false);
  if (!closed) co_return tl::unexpected(env_runtime_error_to_env_error(std::move(closed.error())));
  // Neither step nor close gathers episode records in this adapter, so a successful close answers
  // with an empty list.
  co_return korvex_grpc::env::FinalEpisodes{};
}

}  // namespace korvex::env::wire
