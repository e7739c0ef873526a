#include "korvex_grpc/env/client_channel.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_grpc/lock_checks.hpp"
#include "korvex_proto/service_limits.hpp"

namespace korvex_grpc::env::client {

namespace {

std::string_view state_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// Blocks until the channel is ready, has failed, or the deadline passed;
// gives up early once `abandoned` says nobody waits for the answer.
template <typename Abandoned>
tl::expected<void, std::string> watch_until_connected(grpc::Channel& channel, const std::string& address,
                                                      std::chrono::milliseconds timeout, Abandoned abandoned) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // Far beyond any wait anyone means, and short of the clock's end.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  auto deadline = std::chrono::system_clock::now() + std::min<std::chrono::milliseconds>(timeout, kLongest);
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        // gRPC keeps the reason to itself; the state is all it tells. An
        // attempt ends this way at once on a refusal (nothing listening, no
        // socket file), and at the end of its own time when the peer took
        // the connection but never completed HTTP/2's handshake. Waiting for
        // a next attempt would make a refusal wait out the caller's timeout.
        return tl::unexpected(fmt::format("failed to connect to {} (channel state {})", address, state_name(state)));
      case GRPC_CHANNEL_SHUTDOWN:
        return tl::unexpected(std::string("channel shut down before it connected"));
      case GRPC_CHANNEL_IDLE:
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    auto now = std::chrono::system_clock::now();
    if (now >= deadline || abandoned()) {
      return tl::unexpected(fmt::format("connection to {} not established within {}ms (channel state {})", address,
                                        timeout.count(), state_name(state)));
    }
    if (channel.WaitForStateChange(state, std::min(deadline, now + kSlice))) {
      state = channel.GetState(/*try_to_connect=*/true);
    }
  }
}

}  // namespace

grpc::ChannelArguments env_channel_arguments(const helpers::address::EnvConnectTarget& target,
                                             std::chrono::milliseconds attempt_within) {
  grpc::ChannelArguments args;
  korvex_proto::apply_message_limits(args);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepaliveInterval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // gRPC bounds each connection attempt by its minimum reconnect backoff.
  const auto attempt = std::clamp<std::chrono::milliseconds::rep>(attempt_within.count(), kConnectTimeout.count(),
                                                                   std::numeric_limits<int>::max());
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(attempt));
  // gRPC would otherwise share one connection between all channels with the
  // same target and settings; each client owns its connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (target.unix_path) {
    std::string_view authority = helpers::address::kUnixEndpointPlaceholder;
    authority.remove_prefix(std::string_view("http://").size());
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, std::string(authority));
  }
  return args;
}

std::shared_ptr<grpc::Channel> create_env_channel(const helpers::address::EnvConnectTarget& target,
                                                  std::chrono::milliseconds attempt_within) {
  turn_off_lock_order_checks();
  return grpc::CreateCustomChannel(helpers::address::grpc_channel_target(target), grpc::InsecureChannelCredentials(),
                                   env_channel_arguments(target, attempt_within));
}

asio::awaitable<tl::expected<void, std::string>> wait_until_connected(std::shared_ptr<grpc::Channel> channel,
                                                                      std::string address,
                                                                      std::chrono::milliseconds timeout) {
  auto [tx, rx] = korvex_base::async::make_oneshot<tl::expected<void, std::string>>();
  // A ProcessThreads thread: short-lived, and an abandoned wait must not
  // block the caller.
  korvex_base::ProcessThreads::start("korvex-connect", [channel = std::move(channel), address = std::move(address),
                                                        timeout, tx = std::move(tx)]() mutable {
    auto outcome = watch_until_connected(*channel, address, timeout, [&] { return tx.is_closed(); });
    // The channel is let go before the answer is sent: once the caller goes
    // on (and may tear gRPC down), this thread holds nothing of gRPC's.
    channel.reset();
    (void)tx.send(std::move(outcome));
  });
  auto outcome = co_await rx.receive();
  if (!outcome) co_return tl::unexpected(std::string("connection watcher ended without an answer"));
  co_return std::move(*outcome);
}

}  // namespace korvex_grpc::env::client
