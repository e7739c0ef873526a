/*
 * Drives a remote model for a single environment lane. Connecting checks the address and contract,
 * shakes hands and settles the workflow edition; after that, reset opens an episode and predict
 * returns one action per observation. An answer may hold several actions: the first is returned at
 * once and the others are queued for later calls, whose observations are kept as history for the
 * next request if the route wants it. Ended episodes are only noted by reset and are reported by
 * the next predict or by close. These members are read and changed across awaits without a lock,
 * so calls must follow one another.
 */
#include "korvex/model/remote_model.hpp"

#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "korvex/address.hpp"
#include "korvex_base/uuid.hpp"
#include "korvex_grpc/ids.hpp"
#include "korvex_grpc/model/floor.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"

namespace korvex::model {

namespace v1 = korvex::model::v1;
namespace ks = korvex_spaces;
using korvex_grpc::model::ModelClient;

namespace {

tl::unexpected<error::Error> fail(error::Error e) { return tl::unexpected(std::move(e)); }

// Gives the same Internal kind that from_transport gives a protocol error, so a bad message reads
// alike whether the client or this code found it.
error::Error protocol_failure(const korvex_grpc::error::ProtocolError& e) {
  return error::Error::internal(korvex_grpc::error::to_string(e));
}

}  // namespace

std::string new_session_id() { return "remote-model-" + korvex_base::to_string(korvex_base::Uuid::new_v4()); }

Result<ks::EnvContract> single_lane_contract(ks::EnvContract contract) {
  // A count of zero is taken as unset and becomes 1, and the corrected contract is the one later
  // sent when the route is resolved. A count of 4 is refused.
  if (contract.num_envs == 0) contract.num_envs = 1;
  if (contract.num_envs != 1) {
    return fail(error::Error::internal(fmt::format(
        "RemoteModel drives a single env, but the env contract reports num_envs={}; use num_envs=1 (this client "
        "sends one observation per predict on lane 0)",
        contract.num_envs)));
  }
  return contract;
}

// --- connect ------------------------------------------------------------------------

RemoteModel::RemoteModel(ModelClient client, ks::EnvContract contract,
                         std::shared_ptr<const ks::SpaceSpec> observation_space,
                         std::shared_ptr<const ks::SpaceSpec> action_space, std::string workflow_edition)
    : client_(std::move(client)),
      contract_(std::move(contract)),
      observation_space_(std::move(observation_space)),
      action_space_(std::move(action_space)),
      session_id_(new_session_id()),
      env_id_(korvex_grpc::mint_id()),
      workflow_edition_(std::move(workflow_edition)) {}

asio::awaitable<Result<RemoteModel>> RemoteModel::connect(std::string address, ks::EnvContract contract) {
  return connect_with_token(std::move(address), std::string(), std::move(contract));
}

asio::awaitable<Result<RemoteModel>> RemoteModel::connect_with_token(std::string address, std::string token,
                                                                     ks::EnvContract contract) {
  return connect_with_env_offer(std::move(address), std::move(token), std::move(contract),
                                korvex_proto::SessionOffer{korvex_proto::supported_workflow_editions()});
}

asio::awaitable<Result<RemoteModel>> RemoteModel::connect_with_env_offer(std::string address, std::string token,
                                                                         ks::EnvContract contract,
                                                                         korvex_proto::SessionOffer env_offer) {
  // A null attempts pointer means one try: a failed handshake is then final.
  return connect_checked(std::move(address), std::move(token), std::move(contract), std::move(env_offer), nullptr);
}

asio::awaitable<Result<RemoteModel>> RemoteModel::connect_patiently(std::string address, ks::EnvContract contract,
                                                                    ConnectAttempts& attempts) {
  return connect_checked(std::move(address), std::string(), std::move(contract),
                         korvex_proto::SessionOffer{korvex_proto::supported_workflow_editions()}, &attempts);
}

// The shared path behind the public connect functions. The strings, contract and offer are taken
// by value because the coroutine may be suspended after the caller's arguments are gone; attempts
// is a bare pointer and must outlive the await.
asio::awaitable<Result<RemoteModel>> RemoteModel::connect_checked(std::string address, std::string token,
                                                                  ks::EnvContract contract,
                                                                  korvex_proto::SessionOffer env_offer,
                                                                  ConnectAttempts* attempts) {
  auto parsed = address::ConnectAddress::parse(address);
  if (!parsed) co_return fail(std::move(parsed).error());
  if (!contract.observation_space) co_return fail(error::Error::internal("env contract missing observation_space"));
  // The spaces are copied out before the contract is moved into single_lane_contract below;
  // afterwards they could no longer be read from it.
  auto observation_space = std::make_shared<const ks::SpaceSpec>(*contract.observation_space);
  if (!contract.action_space) co_return fail(error::Error::internal("env contract missing action_space"));
  auto action_space = std::make_shared<const ks::SpaceSpec>(*contract.action_space);
  auto single = single_lane_contract(std::move(contract));
  if (!single) co_return fail(std::move(single).error());

  // A Unix socket passes the grammar above but is refused here, before any
  // traffic: the model service is reached over TCP only.
  // Each co_await a statement of its own: GCC 12 destroys the temporaries of
  // a conditional expression that awaits in both branches twice.
  for (;;) {
    // These two live outside the inner block because the client is destroyed at its end, while the
    // retry decision and the final error still need the failure and the address.
    std::optional<korvex_grpc::error::Error> failed;
    std::string shown;
    {
      // The address and token are not moved, since another round may need them again.
      auto connecting = attempts ? ModelClient::connect_patiently(address::to_string(*parsed), token, *attempts)
                                 : ModelClient::connect(address::to_string(*parsed), token);
      auto client = co_await std::move(connecting);
      // A failed connect ends the loop even when attempts are given; only a failed handshake gets
      // another round here.
      if (!client) co_return fail(error::from_transport(std::move(client).error()));
      auto shaken = co_await client->handshake();
      if (shaken) {
        // Weighs the environment's offer against the model's, which is read once the handshake has
        // succeeded. Offers that cannot be reconciled end the connect without a retry.
        auto floor = korvex_grpc::model::env_floor(env_offer, client->model_session_offer());
        if (!floor) co_return fail(error::from_transport(std::move(floor).error()));
        // The contract and spaces are moved only on this returning path, so a retried round still
        // finds them whole.
        co_return RemoteModel(std::move(*client), std::move(*single), std::move(observation_space),
                              std::move(action_space), std::move(floor->session_edition));
      }
      failed = std::move(shaken).error();
      shown = korvex_grpc::helpers::address::shown_address(client->address());
    }
    // A caller that waits for a model still starting also waits for one
    // restarting: a model that took the connection and went away before it
    // answered is tried again, as a refusal is, the failed attempt's channel
    // let go already.
    bool again = false;
    if (attempts) {
      again = co_await korvex_grpc::env::client::retry_after_handshake_failure(*attempts, *failed, shown);
    }
    // The error is moved out only once no retry will follow.
    if (!again) co_return fail(connect_handshake_error(std::move(*failed), shown));
  }
}

// --- requests -----------------------------------------------------------------------

v1::AdapterContext RemoteModel::context(std::string request_id) const {
  v1::AdapterContext c;
  c.set_session_id(session_id_);
  c.set_env_id(env_id_);
  c.set_request_id(std::move(request_id));
  return c;
}

v1::EpisodeInfo RemoteModel::episode_info(const std::string& episode_id) const {
  v1::EpisodeInfo info;
  info.set_episode_id(episode_id);
  // An absent seed leaves the field unset, so a seed of 0 is sent and stays distinct from no seed.
  if (episode_seed_) info.set_seed(*episode_seed_);
  return info;
}

std::string RemoteModel::next_request_id() {
  // The counter is shared with flush_pending_end, so the numbers in predict ids can skip: with the
  // counter at 4, a flush takes 5 and the predict after it takes 6.
  ++request_seq_;
  return fmt::format("{}:predict:{}", env_id_, request_seq_);
}

// Settles the route once for this client. Both flags are written only after a good answer, so a
// failed call leaves the route unresolved and the next predict tries again.
asio::awaitable<Result<void>> RemoteModel::resolve() {
  v1::ResolveAdapterRequest request;
  *request.mutable_context() = context(fmt::format("{}:resolve_adapter", env_id_));
  *request.mutable_env_spec() = korvex_grpc::wire::env_spec_to_proto(contract_);
  request.set_selected_workflow_edition(workflow_edition_);
  request.set_execution_horizon(execution_horizon_);
  request.set_delivers_history(true);
  auto answer = co_await client_.resolve_adapter(std::move(request));
  if (!answer) co_return fail(error::from_transport(std::move(answer).error()));
  // Decides whether predict records observations while it serves queued actions, and whether its
  // requests carry a step number.
  history_enabled_ = answer->has_history();
  route_resolved_ = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RemoteModel::flush_pending_end() {
  // With nothing to report no request is sent and no number is used, so predict can call this
  // every time.
  if (pending_episode_ends_.empty()) co_return Result<void>{};
  ++request_seq_;
  v1::ResetAdapterRequest request;
  *request.mutable_context() = context(fmt::format("{}:reset_adapter:{}", env_id_, request_seq_));
  // The ids leave the list now, whatever the outcome: they are not sent twice.
  for (auto& id : std::exchange(pending_episode_ends_, {})) request.add_episode_ids(std::move(id));
  auto answer = co_await client_.reset_adapter(std::move(request));
  if (!answer) co_return fail(error::from_transport(std::move(answer).error()));
  co_return Result<void>{};
}

Result<std::vector<ks::SpaceValue>> RemoteModel::decode_frames(const v1::PredictResponse& response) const {
  // predict takes the front of the queue right after a successful decode, so an empty answer has
  // to fail here.
  if (response.actions().empty()) return fail(error::Error::internal("predict returned no actions for a single-env route"));
  std::vector<ks::SpaceValue> frames;
  frames.reserve(static_cast<std::size_t>(response.actions_size()));
  for (const auto& frame : response.actions()) {
    // Each frame is a batch of one lane and stands for one action, so three frames give three
    // actions in the order they are to be served.
    auto decoded = korvex_grpc::wire::decode_batched_partial_values(&frame, *action_space_, 1);
    if (!decoded) return fail(protocol_failure(decoded.error()));
    // front() below needs at least one value, and more than one would mean lanes this client does
    // not have.
    if (decoded->size() != 1) {
      return fail(error::Error::internal(
          fmt::format("predict frame decoded to {} actions for a single-env route", decoded->size())));
    }
    frames.push_back(std::move(decoded->front()));
  }
  return frames;
}

asio::awaitable<Result<ks::SpaceValue>> RemoteModel::predict(ks::SpaceValue observation) {
  // A copy, so the requests built after the awaits below name the episode this call began with.
  std::optional<std::string> episode = episode_id_;
  if (!episode) co_return fail(error::Error::internal("call reset() before predict()"));
  if (!route_resolved_) {
    if (auto ok = co_await resolve(); !ok) co_return fail(std::move(ok).error());
  }
  // Ended episodes are reported before anything of the new one is sent, and only after the route
  // is resolved.
  if (auto ok = co_await flush_pending_end(); !ok) co_return fail(std::move(ok).error());

  const std::int64_t step = predict_step_;
  // Stops at the largest value, since signed overflow is undefined. This call uses the number from
  // before the increment, and uses it up even if it fails further on.
  if (predict_step_ < std::numeric_limits<std::int64_t>::max()) ++predict_step_;

  // Wraps the observation as a batch of one. It is a lambda so that a queued action served without
  // history costs no encoding.
  auto encode = [&]() { return korvex_grpc::wire::encode_batched_partial_values(std::span(&observation, 1), *observation_space_); };

  // Queued actions are served without a predict request. Say a request at step 10 brings three
  // frames: its call returns the first, steps 11 and 12 are answered from here and recorded, and
  // step 13 sends a new request with those two rows as history.
  if (!replay_.empty()) {
    if (history_enabled_) {
      auto encoded = encode();
      if (!encoded) co_return fail(protocol_failure(encoded.error()));
      v1::ObservationHistoryFrame row;
      row.set_step(step);
      *row.add_episode_info() = episode_info(*episode);
      *row.mutable_observation() = std::move(*encoded);
      history_.push_back(std::move(row));
    }
    ks::SpaceValue action = std::move(replay_.front());
    replay_.pop_front();
    co_return action;
  }

  auto encoded = encode();
  if (!encoded) co_return fail(protocol_failure(encoded.error()));
  v1::PredictRequest request;
  *request.mutable_context() = context(next_request_id());
  if (history_enabled_) request.set_step(step);
  *request.add_episode_info() = episode_info(*episode);
  // The exchange empties the history before the call, so each row goes out at most once, oldest
  // first.
  for (auto& row : std::exchange(history_, {})) *request.add_history() = std::move(row);
  *request.mutable_observation() = std::move(*encoded);

  auto answer = co_await client_.predict(std::move(request));
  if (!answer) co_return fail(error::from_transport(std::move(answer).error()));
  // All frames or none: a chunk with a bad frame is not served in part.
  auto frames = decode_frames(*answer);
  if (!frames) co_return fail(std::move(frames).error());
  // The queue is empty here, because the branch above returns otherwise, so actions of two answers
  // never mix. decode_frames has made sure there is at least one to take.
  for (auto& frame : *frames) replay_.push_back(std::move(frame));
  ks::SpaceValue action = std::move(replay_.front());
  replay_.pop_front();
  co_return action;
}

// Works on local state alone: the old episode's id waits in the pending list, even if no predict
// was made in it.
void RemoteModel::reset(std::optional<std::int64_t> seed) {
  // Minted before any member changes, so an exception here leaves the current episode as it was.
  std::string fresh = korvex_grpc::mint_id();
  if (episode_id_) pending_episode_ends_.push_back(std::move(*episode_id_));
  episode_id_ = std::move(fresh);
  episode_seed_ = seed;
  // The queued actions and recorded observations belong to the old episode and must not reach the
  // new one.
  replay_.clear();
  history_.clear();
}

asio::awaitable<Result<void>> RemoteModel::close() {
  // Without a resolved route there is nothing to release, so no request is sent.
  if (!route_resolved_) co_return Result<void>{};
  // Clearing the id also makes a later predict fail until reset is called again.
  if (auto ended = std::exchange(episode_id_, std::nullopt)) pending_episode_ends_.push_back(std::move(*ended));
  // The last episode is reported before the release, while the route is still held.
  if (auto ok = co_await flush_pending_end(); !ok) co_return ok;
  v1::ReleaseAdapterRequest request;
  *request.mutable_context() = context(fmt::format("{}:release_adapter", env_id_));
  request.set_reason(std::string(kReleaseReason));
  auto answer = co_await client_.release_adapter(std::move(request));
  if (!answer) co_return fail(error::from_transport(std::move(answer).error()));
  co_return Result<void>{};
}

}  // namespace korvex::model
