/*
 * Connects to a remote vector environment and turns each call into one wire request and one
 * checked result. Every connect path ends in from_handshake, which converts and validates the
 * contract before an object exists, so later calls can rely on both spaces being present. Step and
 * reset share the list of episode ids: reset replaces entries before it sends, step sends the
 * current ones and renews some only after the whole reply has passed its checks. Transport errors,
 * undecodable payloads and wrong counts are each mapped to the public error type and returned as
 * values.
 */
#include "korvex/env/remote_vector_env.hpp"

#include <utility>

#include <fmt/format.h>

#include "korvex/env/wire/episode_conversion.hpp"
#include "korvex/env/wire/helpers.hpp"
#include "korvex_grpc/env/client_channel.hpp"
#include "korvex_grpc/ids.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"

namespace korvex::env {

namespace v1 = korvex::env::v1;
using korvex_grpc::env::EnvClient;

namespace {

// A tl::unexpected converts to a Result of whatever value type, so one helper serves every
// function here.
tl::unexpected<error::Error> fail(error::Error e) { return tl::unexpected(std::move(e)); }

error::Error env_failure(korvex_grpc::error::EnvError e) { return error::Error::environment(error::from_transport(std::move(e))); }

// Zero and negative limits both become 0; casting -5 directly would wrap to an enormous unsigned
// limit.
std::uint64_t wire_timeout(std::int64_t timeout_ms) {
  return timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0;
}

// One byte per lane, and every nonzero byte counts as true: bytes 0, 1, 2 give false, true, true.
// The length is the peer's, so step compares it with the lane count afterwards.
std::vector<bool> mask_to_bools(const std::string& mask) {
  std::vector<bool> out;
  out.reserve(mask.size());
  for (char b : mask) out.push_back(b != 0);
  return out;
}

std::optional<korvex_spaces::MetaMap> infos_from(bool present, korvex::spaces::v1::MetaMap* infos) {
  if (!present) return std::nullopt;
  return korvex_grpc::wire::meta_map_from_proto(std::move(*infos));
}

}  // namespace

// Must succeed before the constructor runs, because that dereferences both optional spaces without
// looking.
Result<void> validate_env_contract(const korvex_spaces::EnvContract& contract) {
  if (!contract.observation_space) return fail(error::Error::internal("remote env contract missing observation_space"));
  if (!contract.action_space) return fail(error::Error::internal("remote env contract missing action_space"));
  return {};
}

// The spaces are copied from the contract_ member, not from the parameter, which has been moved
// from by then; contract_ therefore has to stay declared ahead of them. The episode ids start as
// num_envs empty strings, and a reset fills them in.
RemoteVectorEnv::RemoteVectorEnv(EnvClient client, korvex_spaces::EnvContract contract, std::size_t num_envs)
    : client_(std::move(client)),
      contract_(std::move(contract)),
      observation_space_(std::make_shared<const korvex_spaces::SpaceSpec>(*contract_.observation_space)),
      action_space_(std::make_shared<const korvex_spaces::SpaceSpec>(*contract_.action_space)),
      env_id_(korvex_grpc::mint_id()),
      episode_ids_(num_envs),
      num_envs_(num_envs) {}

// Not a coroutine itself: it hands on the other overload's awaitable, with the address moved in by
// value so nothing refers back to this call's frame.
asio::awaitable<Result<RemoteVectorEnv>> RemoteVectorEnv::connect_to(address::ConnectAddress address) {
  return connect_to_with_token(std::move(address), std::string());
}

asio::awaitable<Result<RemoteVectorEnv>> RemoteVectorEnv::connect_to_with_token(address::ConnectAddress address,
                                                                               std::string token) {
  auto client = co_await EnvClient::connect_with_token(address::to_string(address), std::move(token));
  if (!client) co_return fail(error::from_transport(std::move(client).error()));
  co_return co_await handshaken(std::move(*client), korvex_grpc::env::client::kConnectTimeout);
}

// The coroutine keeps a reference to `attempts` across its waits and retries, so the caller must
// keep that object alive until the operation ends.
asio::awaitable<Result<RemoteVectorEnv>> RemoteVectorEnv::connect_to_patiently(address::ConnectAddress address,
                                                                               ConnectAttempts& attempts) {
  const std::string text = address::to_string(address);
  for (;;) {
    // Both are declared outside the inner block because they outlive the client: the block's end
    // destroys it before the pause, and the error and address are still needed then.
    std::optional<korvex_grpc::error::Error> failed;
    std::string shown;
    {
      auto client = co_await EnvClient::connect_patiently(text, std::string(), attempts);
      // Ends the connect without another round, since only a failed handshake reaches the retry
      // decision below.
      if (!client) co_return fail(error::from_transport(std::move(client).error()));
      // No limit is passed, unlike in handshaken, which forwards the one it was given.
      auto handshake = co_await client->handshake(std::nullopt);
      // An answered handshake is final even if its contract turns out invalid: that error is
      // returned, not retried.
      if (handshake) co_return from_handshake(std::move(*client), std::move(*handshake));
      failed = std::move(handshake).error();
      shown = korvex_grpc::helpers::address::shown_address(client->address());
    }
    // The endpoint took the connection and went away before it answered (a
    // server stopping or restarting): after the pause, a new attempt on a
    // new channel, the failed one's let go already. Its real answer ends it.
    const bool again = co_await korvex_grpc::env::client::retry_after_handshake_failure(attempts, *failed, shown);
    if (!again) co_return fail(connect_handshake_error(std::move(*failed), shown));
  }
}

asio::awaitable<Result<RemoteVectorEnv>> RemoteVectorEnv::handshaken(
    EnvClient client, std::optional<std::chrono::milliseconds> answer_within) {
  auto handshake = co_await client.handshake(answer_within);
  if (!handshake) {
    co_return fail(connect_handshake_error(std::move(handshake).error(),
                                           korvex_grpc::helpers::address::shown_address(client.address())));
  }
  co_return from_handshake(std::move(client), std::move(*handshake));
}

// Two failures are told apart, both Internal: a contract that cannot be converted, and one that
// converts but lacks a space. The lane count comes from the handshake and fixes the size of the id
// list for the object's lifetime.
Result<RemoteVectorEnv> RemoteVectorEnv::from_handshake(EnvClient client, korvex_grpc::env::EnvHandshake handshake) {
  auto contract = korvex_grpc::wire::env_contract_from_proto(std::move(handshake.env_contract));
  if (!contract) {
    return fail(error::Error::internal(
        fmt::format("invalid spaces spec from remote env: {}", korvex_grpc::error::to_string(contract.error()))));
  }
  if (auto ok = validate_env_contract(*contract); !ok) return fail(std::move(ok).error());
  return RemoteVectorEnv(std::move(client), std::move(*contract), handshake.num_envs);
}

asio::awaitable<Result<types::StepResult>> RemoteVectorEnv::step(types::StepRequest request) {
  // Local shares keep both specs alive across the wait, independently of the members.
  auto action_space = action_space_;
  auto observation_space = observation_space_;
  // Checked before encoding, so a wrong number of actions fails with nothing sent.
  if (auto ok = wire::validate_action_count(request.actions, num_envs_); !ok) co_return fail(env_failure(ok.error()));
  auto action = korvex_grpc::wire::encode_batched_partial_values(
      std::span<const korvex_spaces::SpaceValue>(request.actions), *action_space);
  if (!action) co_return fail(wire::protocol_error_to_error(std::move(action).error()));

  v1::StepRequest wire_request;
  *wire_request.mutable_action() = std::move(*action);
  wire_request.set_timeout_ms(wire_timeout(request.timeout_ms));
  wire_request.mutable_episode_ids()->Assign(episode_ids_.begin(), episode_ids_.end());

  auto reply = co_await client_.step(std::move(wire_request));
  if (!reply) co_return fail(error::from_transport(std::move(reply).error()));
  // From here on nothing waits: the reply is checked and the ids renewed in
  // one stretch, so an abandoned step never leaves them half-updated.

  auto observations = korvex_grpc::wire::decode_batched_partial_values(
      reply->has_observation() ? &reply->observation() : nullptr, *observation_space, num_envs_);
  if (!observations) co_return fail(wire::protocol_error_to_error(std::move(observations).error()));

  types::StepResult result;
  result.observations = std::move(*observations);
  result.terminated = mask_to_bools(reply->terminated_mask());
  result.truncated = mask_to_bools(reply->truncated_mask());
  result.completed_episodes.reserve(static_cast<std::size_t>(reply->completed_episodes_size()));
  for (auto& episode : *reply->mutable_completed_episodes()) {
    result.completed_episodes.push_back(wire::proto_episode_metadata_to_public(std::move(episode)));
  }
  result.rewards.assign(reply->rewards().begin(), reply->rewards().end());

  // The peer chooses the length of every per-lane list, so each is compared with the lane count
  // before callers index them by lane. These checks also come before the ids are renewed: a
  // malformed reply fails the step and leaves the ids as they were.
  if (auto ok = wire::validate_count(std::span<const korvex_spaces::SpaceValue>(result.observations), num_envs_,
                                     "observations");
      !ok) {
    co_return fail(env_failure(ok.error()));
  }
  if (auto ok = wire::validate_count(result.terminated, num_envs_, "terminated values"); !ok) {
    co_return fail(env_failure(ok.error()));
  }
  if (auto ok = wire::validate_count(result.truncated, num_envs_, "truncated values"); !ok) {
    co_return fail(env_failure(ok.error()));
  }
  if (auto ok = wire::validate_count(std::span<const double>(result.rewards), num_envs_, "rewards values"); !ok) {
    co_return fail(env_failure(ok.error()));
  }

  result.infos = infos_from(reply->has_infos(), reply->mutable_infos());
  // Copied before the loop below, so the result names the episodes this step belonged to. With ids
  // a, b, c and lane 1 completing under NEXT_STEP, the result holds a, b, c while the member
  // becomes a, a fresh id, c.
  result.episode_ids = episode_ids_;
  // In other autoreset modes a step leaves the ids alone, and they change only through reset.
  if (contract_.autoreset_mode == korvex_spaces::AutoresetMode::NEXT_STEP) {
    for (const auto& episode : result.completed_episodes) {
      // The index comes from the peer. With three lanes, -1 or 3 renews nothing, yet the episode
      // stays in the result.
      if (episode.env_index >= 0 && static_cast<std::size_t>(episode.env_index) < episode_ids_.size()) {
        episode_ids_[static_cast<std::size_t>(episode.env_index)] = korvex_grpc::mint_id();
      }
    }
  }
  co_return result;
}

asio::awaitable<Result<types::ResetResult>> RemoteVectorEnv::reset(types::ResetRequest request) {
  auto observation_space = observation_space_;
  std::vector<std::uint32_t> lanes;
  lanes.reserve(request.env_indices.size());
  for (std::int32_t index : request.env_indices) {
    // Rejected while the ids are still untouched, so a bad list changes nothing even if earlier
    // entries were valid.
    if (index < 0) {
      co_return fail(error::Error::environment(
          {error::ErrorCode::InvalidAction,
           fmt::format("partial reset: env_index {} must be a non-negative lane offset", index), false}));
    }
    lanes.push_back(static_cast<std::uint32_t>(index));
  }

  // New ids are assigned before anything is sent: once the request may have
  // reached the endpoint, the lanes it resets are known by these ids.
  std::vector<std::string> sent_ids;
  // An empty list means every lane, and the request then carries one id per lane in lane order.
  if (lanes.empty()) {
    sent_ids.reserve(num_envs_);
    for (std::size_t i = 0; i < num_envs_; ++i) sent_ids.push_back(korvex_grpc::mint_id());
    episode_ids_ = sent_ids;
  } else {
    sent_ids.reserve(lanes.size());
    // Ids run parallel to the list: for lanes 2, 0 the first id goes to lane 2 and the second to
    // lane 0. A lane listed twice gets two ids in the request and keeps the later one here.
    for (std::uint32_t lane : lanes) {
      sent_ids.push_back(korvex_grpc::mint_id());
      // An index at or beyond the lane count is still sent with an id, but has no entry to update.
      if (lane < episode_ids_.size()) episode_ids_[lane] = sent_ids.back();
    }
  }

  v1::ResetRequest wire_request;
  // Seeds go out as given; their number is not compared with the lanes here.
  wire_request.mutable_seeds()->Assign(request.seeds.begin(), request.seeds.end());
  if (request.options) *wire_request.mutable_options() = korvex_grpc::wire::meta_map_to_proto(*request.options);
  wire_request.set_timeout_ms(wire_timeout(request.timeout_ms));
  wire_request.mutable_env_indices()->Assign(lanes.begin(), lanes.end());
  wire_request.mutable_episode_ids()->Assign(sent_ids.begin(), sent_ids.end());

  auto reply = co_await client_.reset(std::move(wire_request));
  if (!reply) co_return fail(error::from_transport(std::move(reply).error()));

  // The endpoint answers a reset that lists lanes with one observation per
  // listed lane; reading those as a batch of every lane would misread them.
  const std::size_t expected = lanes.empty() ? num_envs_ : lanes.size();
  auto observations = korvex_grpc::wire::decode_batched_partial_values(
      reply->has_observation() ? &reply->observation() : nullptr, *observation_space, expected);
  if (!observations) co_return fail(wire::protocol_error_to_error(std::move(observations).error()));
  // With four lanes, the list 2, 0 expects two observations and an empty list expects four.
  if (auto ok = wire::validate_count(std::span<const korvex_spaces::SpaceValue>(*observations), expected,
                                     "observations");
      !ok) {
    co_return fail(env_failure(ok.error()));
  }

  types::ResetResult result;
  result.observations = std::move(*observations);
  result.infos = infos_from(reply->has_infos(), reply->mutable_infos());
  // Covers every lane even after a partial reset, so it can be longer than the observations: four
  // ids beside two observations in the example above.
  result.episode_ids = episode_ids_;
  co_return result;
}

// Reads and changes no episode id, so it has no ordering requirement of its own towards step or
// reset.
asio::awaitable<Result<korvex_spaces::render::RenderResult>> RemoteVectorEnv::render(
    std::optional<std::uint32_t> env_index, std::int64_t timeout_ms) {
  auto reply = co_await client_.render(korvex_grpc::wire::render_request_to_proto(env_index, timeout_ms));
  if (!reply) co_return fail(error::from_transport(std::move(reply).error()));
  co_return korvex_grpc::wire::render_result_from_proto(std::move(*reply));
}

asio::awaitable<Result<std::vector<types::EpisodeMetadata>>> RemoteVectorEnv::close() {
  auto reply = co_await client_.close();
  if (!reply) co_return fail(error::from_transport(std::move(reply).error()));
  std::vector<types::EpisodeMetadata> episodes;
  episodes.reserve(static_cast<std::size_t>(reply->final_episodes_size()));
  // Iterates the mutable field so that each record can be moved out of the reply, which is
  // discarded afterwards.
  for (auto& episode : *reply->mutable_final_episodes()) {
    episodes.push_back(wire::proto_episode_metadata_to_public(std::move(episode)));
  }
  co_return episodes;
}

// A refusal is a successful result holding false; an error means the exchange itself failed.
asio::awaitable<Result<bool>> RemoteVectorEnv::shutdown(std::string reason) {
  auto reply = co_await client_.shutdown(std::move(reason));
  if (!reply) co_return fail(error::from_transport(std::move(reply).error()));
  co_return reply->accepted();
}

}  // namespace korvex::env
