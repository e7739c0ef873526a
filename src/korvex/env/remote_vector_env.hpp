// The client handle to one remote vector environment: the transport client of
// its endpoint, the endpoint's contract and spaces, and one episode id per
// lane. Step, reset and render drive every lane with one Join request each;
// the ids are renewed by resets and, under NEXT_STEP autoreset, by the steps
// that complete episodes.
//
// Every operation may be abandoned by its caller at any wait (the Python
// clients race them against their time limits): the record stays usable, an
// abandoned step changes no id, and an abandoned reset keeps the ids it
// assigned before sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/address.hpp"
#include "korvex/connect_attempts.hpp"
#include "korvex/env/types/episode_metadata.hpp"
#include "korvex/env/types/vector_records.hpp"
#include "korvex/error.hpp"
#include "korvex_grpc/env/client.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex::env {

template <typename T>
using Result = tl::expected<T, error::Error>;

// A converted contract must carry both spaces (observation checked first);
// fails with Internal "remote env contract missing observation_space" or
// "... missing action_space".
Result<void> validate_env_contract(const korvex_spaces::EnvContract& contract);

class RemoteVectorEnv {
 public:
  // Connects, handshakes and checks the contract; no Join stream is opened
  // and no episode id is minted yet. Whatever was built is dropped on failure.
  static asio::awaitable<Result<RemoteVectorEnv>> connect_to(address::ConnectAddress address);
  static asio::awaitable<Result<RemoteVectorEnv>> connect_to_with_token(address::ConnectAddress address,
                                                                         std::string token);
  // The same without a token and without a deadline of its own, for a
  // caller that waits for an endpoint still starting: a refused connection
  // (nothing listening, no socket file yet) is tried again after a short
  // pause, and a peer that took the connection and is slow to establish it
  // (a server bound and still starting) or to answer the handshake is waited
  // for, until the caller gives up. A peer that took the connection and went
  // away before it answered the handshake (a server stopping or restarting)
  // is tried again as a refusal is; its real answer, whatever it is, ends
  // the connect. The caller's deadline is then the only one, so how the
  // connect ends never depends on which of two timers fires first; the
  // failed attempts are left in `attempts` for it to report.
  static asio::awaitable<Result<RemoteVectorEnv>> connect_to_patiently(address::ConnectAddress address,
                                                                        ConnectAttempts& attempts);

  RemoteVectorEnv(RemoteVectorEnv&&) noexcept = default;
  RemoteVectorEnv& operator=(RemoteVectorEnv&&) noexcept = default;
  RemoteVectorEnv(const RemoteVectorEnv&) = delete;
  RemoteVectorEnv& operator=(const RemoteVectorEnv&) = delete;

  // Exactly one action per lane, lane 0 first. The result's episode_ids are
  // the ids sent with this step; ids renewed by it show in the next step.
  asio::awaitable<Result<types::StepResult>> step(types::StepRequest request);
  // No lanes listed: every lane gets a new id and an observation. Lanes
  // listed: each listed lane gets a new id, and the result holds one
  // observation per listed entry, in list order. The result's episode_ids
  // are every lane's after the reset.
  asio::awaitable<Result<types::ResetResult>> reset(types::ResetRequest request);
  // One lane, or the endpoint's choice when none is given (not checked
  // against the lane count here).
  asio::awaitable<Result<korvex_spaces::render::RenderResult>> render(std::optional<std::uint32_t> env_index,
                                                                      std::int64_t timeout_ms);

  // The endpoint's final episodes. Closed afterwards unless the exchange
  // itself failed (detach then).
  asio::awaitable<Result<std::vector<types::EpisodeMetadata>>> close();
  // Asks the endpoint to shut down; true when it accepted (the client is then
  // closed). Needs no Join stream.
  asio::awaitable<Result<bool>> shutdown(std::string reason);
  // Closes the client locally; sends nothing. Harmless twice.
  void detach() { client_.detach(); }

  korvex_grpc::env::EnvClient& client() { return client_; }
  const korvex_grpc::env::EnvClient& client() const { return client_; }
  const korvex_spaces::EnvContract& contract() const { return contract_; }
  const std::shared_ptr<const korvex_spaces::SpaceSpec>& observation_space() const { return observation_space_; }
  const std::shared_ptr<const korvex_spaces::SpaceSpec>& action_space() const { return action_space_; }
  const std::string& env_id() const { return env_id_; }
  const std::vector<std::string>& episode_ids() const { return episode_ids_; }
  std::size_t num_envs() const { return num_envs_; }

 private:
  RemoteVectorEnv(korvex_grpc::env::EnvClient client, korvex_spaces::EnvContract contract, std::size_t num_envs);
  // Handshakes a connected client and checks the contract it received.
  static asio::awaitable<Result<RemoteVectorEnv>> handshaken(korvex_grpc::env::EnvClient client,
                                                              std::optional<std::chrono::milliseconds> answer_within);
  // Checks the contract a handshaken client received.
  static Result<RemoteVectorEnv> from_handshake(korvex_grpc::env::EnvClient client,
                                                korvex_grpc::env::EnvHandshake handshake);

  korvex_grpc::env::EnvClient client_;
  korvex_spaces::EnvContract contract_;
  std::shared_ptr<const korvex_spaces::SpaceSpec> observation_space_;
  std::shared_ptr<const korvex_spaces::SpaceSpec> action_space_;
  std::string env_id_;
  std::vector<std::string> episode_ids_;
  std::size_t num_envs_;
};

}  // namespace korvex::env
