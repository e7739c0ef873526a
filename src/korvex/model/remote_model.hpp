// The client of one served model for exactly one environment lane: connects
// and settles the session's workflow edition, resolves the route once, then
// turns each observation into the next action, handing out the later frames
// of an action chunk locally, collecting observation history for routes that
// asked for it, and reporting ended episodes before the next request.
//
// Every operation takes the model exclusively and may be abandoned by its
// caller at any wait (a timeout, a notification); what it changed before that
// wait stays changed (a consumed step, ended ids already sent, moved history
// rows).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/connect_attempts.hpp"
#include "korvex/error.hpp"
#include "korvex/model/v1/model.pb.h"
#include "korvex_grpc/model/client.hpp"
#include "korvex_proto/negotiation.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex::model {

template <typename T>
using Result = tl::expected<T, error::Error>;

// "remote-model-" and a fresh random (version 4) UUID.
std::string new_session_id();

// A contract of 0 sub-environments reads as 1; more than 1 is refused with
// Internal (this client sends one observation per predict).
Result<korvex_spaces::EnvContract> single_lane_contract(korvex_spaces::EnvContract contract);

class RemoteModel {
 public:
  static constexpr std::string_view kReleaseReason = "remote model session complete";

  // Connects as an environment offering this build's own editions.
  static asio::awaitable<Result<RemoteModel>> connect(std::string address, korvex_spaces::EnvContract contract);
  static asio::awaitable<Result<RemoteModel>> connect_with_token(std::string address, std::string token,
                                                                 korvex_spaces::EnvContract contract);
  // Checks the address and the contract (both spaces, one lane) before any
  // traffic, then connects, handshakes, opens the Join stream and settles the
  // edition floor of the environment's offer, the model's and this build's.
  static asio::awaitable<Result<RemoteModel>> connect_with_env_offer(std::string address, std::string token,
                                                                     korvex_spaces::EnvContract contract,
                                                                     korvex_proto::SessionOffer env_offer);
  // The same as `connect`, for a caller with a deadline of its own that
  // waits for a model still starting: a refused connection is tried again
  // after a short pause, and a peer that takes the connection is waited for,
  // until the caller gives up (its deadline then the only one); so is a
  // model that took the connection and went away before it answered the
  // handshake. The failed attempts are left in `attempts` for it to report.
  static asio::awaitable<Result<RemoteModel>> connect_patiently(std::string address,
                                                                korvex_spaces::EnvContract contract,
                                                                ConnectAttempts& attempts);

  RemoteModel(RemoteModel&&) noexcept = default;
  RemoteModel& operator=(RemoteModel&&) noexcept = default;
  RemoteModel(const RemoteModel&) = delete;
  RemoteModel& operator=(const RemoteModel&) = delete;

  // The next action for this observation of the current episode. Resolves
  // the route first when it is not yet resolved and reports ended episodes;
  // answers from the replay queue when a chunk still has frames.
  asio::awaitable<Result<korvex_spaces::SpaceValue>> predict(korvex_spaces::SpaceValue observation);
  // Starts a new episode (the previous one, if any, is reported as ended by
  // the next request); drops queued frames and unsent history. Sends nothing.
  void reset(std::optional<std::int64_t> seed);
  // On a resolved route: reports the current episode as ended and releases
  // the route. Does nothing on a route never resolved.
  asio::awaitable<Result<void>> close();
  // Sends one reset-adapter request for the ended episodes, if any.
  asio::awaitable<Result<void>> flush_pending_end();
  // "{env_id}:predict:{n}" with the next value of the request counter.
  std::string next_request_id();

  void set_execution_horizon(std::uint32_t horizon) { execution_horizon_ = horizon; }

  korvex_grpc::model::ModelClient& client() { return client_; }
  const korvex_grpc::model::ModelClient& client() const { return client_; }
  const korvex_spaces::EnvContract& contract() const { return contract_; }
  const std::shared_ptr<const korvex_spaces::SpaceSpec>& observation_space() const { return observation_space_; }
  const std::shared_ptr<const korvex_spaces::SpaceSpec>& action_space() const { return action_space_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& env_id() const { return env_id_; }
  const std::string& workflow_edition() const { return workflow_edition_; }
  const std::optional<std::string>& episode_id() const { return episode_id_; }
  const std::optional<std::int64_t>& episode_seed() const { return episode_seed_; }
  const std::vector<std::string>& pending_episode_ends() const { return pending_episode_ends_; }
  std::size_t replay_len() const { return replay_.size(); }
  std::size_t history_len() const { return history_.size(); }
  std::uint64_t request_seq() const { return request_seq_; }
  std::int64_t predict_step() const { return predict_step_; }
  std::uint32_t execution_horizon() const { return execution_horizon_; }
  bool route_resolved() const { return route_resolved_; }
  bool history_enabled() const { return history_enabled_; }

 private:
  RemoteModel(korvex_grpc::model::ModelClient client, korvex_spaces::EnvContract contract,
              std::shared_ptr<const korvex_spaces::SpaceSpec> observation_space,
              std::shared_ptr<const korvex_spaces::SpaceSpec> action_space, std::string workflow_edition);

  // Connects once when `attempts` is null, else until the caller gives up.
  static asio::awaitable<Result<RemoteModel>> connect_checked(std::string address, std::string token,
                                                              korvex_spaces::EnvContract contract,
                                                              korvex_proto::SessionOffer env_offer,
                                                              ConnectAttempts* attempts);

  korvex::model::v1::AdapterContext context(std::string request_id) const;
  korvex::model::v1::EpisodeInfo episode_info(const std::string& episode_id) const;
  asio::awaitable<Result<void>> resolve();
  // The frames of a predict answer, all decoded, or the first failure.
  Result<std::vector<korvex_spaces::SpaceValue>> decode_frames(const korvex::model::v1::PredictResponse& response) const;

  korvex_grpc::model::ModelClient client_;
  korvex_spaces::EnvContract contract_;
  std::shared_ptr<const korvex_spaces::SpaceSpec> observation_space_;
  std::shared_ptr<const korvex_spaces::SpaceSpec> action_space_;
  std::string session_id_;
  std::string env_id_;
  std::optional<std::string> episode_id_;
  std::deque<korvex_spaces::SpaceValue> replay_;
  std::vector<std::string> pending_episode_ends_;
  std::string workflow_edition_;
  std::vector<korvex::model::v1::ObservationHistoryFrame> history_;
  std::optional<std::int64_t> episode_seed_;
  std::uint64_t request_seq_ = 0;
  std::int64_t predict_step_ = 0;
  std::uint32_t execution_horizon_ = 1;
  bool route_resolved_ = false;
  bool history_enabled_ = false;
};

}  // namespace korvex::model
