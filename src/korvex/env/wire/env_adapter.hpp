// Serves one natively vectorised environment as the environment the server
// sees: every wire reset, step and render becomes one call for all lanes,
// made under a first-come first-served async lock, with values checked on
// the way in and out and per-phase timings on every reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvex/env/env.hpp"
#include "korvex/env/env_ref.hpp"
#include "korvex/env/types/vector_records.hpp"
#include "korvex/env/wire/conformance.hpp"
#include "korvex/env/wire/episode_conversion.hpp"
#include "korvex/env/wire/helpers.hpp"
#include "korvex/env/wire/phase_timing.hpp"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_base/async/idle_poller.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_proto/endpoint_phases.hpp"

namespace korvex::env::wire {

inline constexpr std::string_view kLockstepStepMessage =
    "this environment steps its whole vector in lockstep; a step naming lanes (StepRequest.env_indices) needs a "
    "lane endpoint";

// An exception escaping the environment's own code is its failure, not the
// server's: Internal, not recoverable.
EnvError env_exception_to_env_error(const std::exception_ptr& ep);

// `V` is the vector environment, held by value or through an owning pointer.
template <typename V>
class WireEnvAdapter final : public korvex_grpc::env::Environment {
  static_assert(VectorEnv<std::remove_reference_t<decltype(env_ref(std::declval<V&>()))>>,
                "the wire environment adapter serves a vector environment");

 public:
  // `policy` is the serving endpoint's (see WireLaneAdapter).
  WireEnvAdapter(V environment, korvex_spaces::ValidationPolicy policy)
      : observation_space_(env_ref(environment).observation_space()),
        action_space_(env_ref(environment).action_space()),
        contract_(env_ref(environment).contract()),
        num_envs_(env_ref(environment).num_envs()),
        env_(std::move(environment)),
        conformance_(policy) {}

  const korvex_spaces::EnvContract& contract() const override { return contract_; }
  std::size_t num_envs() const override { return num_envs_; }
  bool steps_lanes() const override { return false; }
  const Conformance& conformance() const { return conformance_; }

  // The server's request events go to the environment when it can use them
  // (its threads wait for calls and may poll them meanwhile).
  void offer_idle_poller(std::shared_ptr<korvex_base::async::IdlePoller> poller) override {
    if constexpr (requires(EnvType& e) { e.stand_in_for(poller); }) {
      // Offered before the first request; a busy environment just keeps its threads.
      if (auto locked = env_.try_lock()) env_ref(**locked).stand_in_for(std::move(poller));
    }
  }

  korvex_grpc::env::EnvOperation<korvex::env::v1::StepResponse> step(korvex::env::v1::StepRequest request) override {
    using korvex_grpc::error::EnvErrorCode;
    if (request.env_indices_size() != 0) {
      co_return tl::unexpected(EnvError::make(EnvErrorCode::Unsupported, std::string(kLockstepStepMessage)));
    }
    const auto t0 = Clock::now();
    ConformanceWarnings warnings;
    auto actions = decode_actions(conformance_, action_space_, request.has_action() ? &request.action() : nullptr,
                                  num_envs_, warnings);
    if (!actions) co_return tl::unexpected(std::move(actions.error()));
    const std::uint64_t adapter_decode = korvex_proto::elapsed_ns(t0);

    types::StepRequest native{std::move(*actions), cap_timeout_ms(request.timeout_ms())};
    auto called = co_await call_locked(
        [&](auto& env) { return env.step(std::move(native)); });
    if (!called) co_return tl::unexpected(std::move(called.error()));

    const auto t3 = Clock::now();
    auto response = encode_step_response(conformance_, observation_space_, std::move(called->result), num_envs_,
                                         std::move(warnings), {});
    if (!response) co_return tl::unexpected(std::move(response.error()));
    const std::uint64_t adapter_encode = korvex_proto::elapsed_ns(t3);
    co_return korvex_grpc::env::EnvReply<korvex::env::v1::StepResponse>{
        std::move(*response), called->timings(adapter_decode, adapter_encode)};
  }

  korvex_grpc::env::EnvOperation<korvex::env::v1::ResetResponse> reset(
      korvex::env::v1::ResetRequest request) override {
    const auto t0 = Clock::now();
    types::ResetRequest native;
    if (request.has_options()) {
      native.options = korvex_grpc::wire::meta_map_from_proto(std::move(*request.mutable_options()));
    }
    native.seeds.assign(request.seeds().begin(), request.seeds().end());
    native.env_indices = proto_env_indices_to_native(request.env_indices());
    native.timeout_ms = cap_timeout_ms(request.timeout_ms());
    const std::size_t expected = native.env_indices.empty() ? num_envs_ : native.env_indices.size();
    const bool subset = !native.env_indices.empty();
    const std::uint64_t adapter_decode = korvex_proto::elapsed_ns(t0);

    auto called = co_await call_locked([&](auto& env) {
      return subset ? env.reset_subset(std::move(native)) : env.reset(std::move(native));
    });
    if (!called) co_return tl::unexpected(std::move(called.error()));

    const auto t3 = Clock::now();
    auto response = encode_reset_response(conformance_, observation_space_, std::move(called->result), expected);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    const std::uint64_t adapter_encode = korvex_proto::elapsed_ns(t3);
    co_return korvex_grpc::env::EnvReply<korvex::env::v1::ResetResponse>{
        std::move(*response), called->timings(adapter_decode, adapter_encode)};
  }

  korvex_grpc::env::EnvOperation<korvex::env::v1::RenderResponse> render(
      korvex::env::v1::RenderRequest request) override {
    auto index = render_env_index(std::span<const std::uint32_t>(
        request.env_indices().data(), static_cast<std::size_t>(request.env_indices_size())));
    if (!index) co_return tl::unexpected(std::move(index.error()));
    std::optional<std::size_t> lane;
    if (*index) lane = **index;
    const std::int64_t timeout = cap_timeout_ms(request.timeout_ms());

    auto called = co_await call_locked([&](auto& env) { return env.render(lane, timeout); });
    if (!called) co_return tl::unexpected(std::move(called.error()));

    const auto t3 = Clock::now();
    auto response = korvex_grpc::wire::render_result_to_proto(called->result);
    const std::uint64_t adapter_encode = korvex_proto::elapsed_ns(t3);
    co_return korvex_grpc::env::EnvReply<korvex::env::v1::RenderResponse>{std::move(response),
                                                                           called->timings(0, adapter_encode)};
  }

  asio::awaitable<tl::expected<korvex_grpc::env::FinalEpisodes, EnvError>> close() override {
    std::optional<types::CloseResult> closed;
    {
      auto locked = co_await env_.lock();
      auto result = co_await guarded([&] { return env_ref(*locked).close(false); });
      if (!result) co_return tl::unexpected(std::move(result.error()));
      closed.emplace(std::move(*result));
    }
    korvex_grpc::env::FinalEpisodes episodes;
    episodes.reserve(closed->episodes.size());
    for (const auto& e : closed->episodes) episodes.push_back(public_episode_metadata_to_proto(e));
    co_return episodes;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One environment call under the lock, with what its timings need.
  template <typename Result>
  struct Called {
    Result result;
    std::uint64_t queue_ns = 0;
    std::uint64_t wall_ns = 0;
    korvex_proto::EndpointPhases env_phases;

    korvex_proto::EndpointPhases timings(std::uint64_t adapter_decode, std::uint64_t adapter_encode) const {
      korvex_proto::EndpointPhases out = split_phases(adapter_decode, wall_ns, env_phases, adapter_encode);
      out.queue_ns = queue_ns;
      out.lane_skew_ns = env_phases.lane_skew_ns;
      return out;
    }
  };

  // The environment's result type for a call: its awaitable's
  // expected<Result, EnvRuntimeError>.
  template <typename Call>
  using native_t = typename std::invoke_result_t<Call&>::value_type;

  // Runs the environment's call, turning an escaping exception into a
  // failure instead of letting it unwind through the server.
  template <typename Call>
  static asio::awaitable<tl::expected<typename native_t<Call>::value_type, EnvError>> guarded(Call call) {
    std::optional<native_t<Call>> native;
    std::exception_ptr thrown;
    try {
      native.emplace(co_await call());
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) co_return tl::unexpected(env_exception_to_env_error(thrown));
    if (!*native) co_return tl::unexpected(env_runtime_error_to_env_error(std::move(native->error())));
    co_return std::move(**native);
  }

  using EnvType = std::remove_reference_t<decltype(env_ref(std::declval<V&>()))>;

  template <typename MakeCall>
  using call_result_t = typename std::invoke_result_t<MakeCall&, EnvType&>::value_type::value_type;

  // Takes the lock (timing the wait), makes the call (timing it), takes the
  // environment's phase record only after a success, and lets the lock go
  // before anything is encoded.
  template <typename MakeCall>
  asio::awaitable<tl::expected<Called<call_result_t<MakeCall>>, EnvError>> call_locked(MakeCall make_call) {
    const auto t1 = Clock::now();
    auto locked = co_await env_.lock();
    Called<call_result_t<MakeCall>> called{};
    called.queue_ns = korvex_proto::elapsed_ns(t1);
    const auto t2 = Clock::now();
    EnvType& env = env_ref(*locked);
    auto result = co_await guarded([&] { return make_call(env); });
    if (!result) co_return tl::unexpected(std::move(result.error()));
    called.wall_ns = korvex_proto::elapsed_ns(t2);
    called.env_phases = env.take_phases();
    called.result = std::move(*result);
    co_return called;
  }

  korvex_spaces::SpaceSpec observation_space_;
  korvex_spaces::SpaceSpec action_space_;
  korvex_spaces::EnvContract contract_;
  std::size_t num_envs_;
  korvex_base::async::AsyncMutexed<V> env_;
  Conformance conformance_;
};

}  // namespace korvex::env::wire
