// The HTTP/2 channel of the environment client: the channel settings every
// client uses (keepalive, connect timeout, message limits) and the wait until
// the first connection is established, without blocking the caller's runtime.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <tl/expected.hpp>

#include "korvex_grpc/helpers/address.hpp"

namespace korvex_grpc::env::client {

inline constexpr std::chrono::milliseconds kKeepaliveInterval{30'000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{10'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// The settings of every environment client channel: HTTP/2 keepalive pings
// every 30 s with a 10 s acknowledgement timeout, also while no call is open;
// each connection attempt bounded by `attempt_within` (10 s unless a caller
// with a longer deadline of its own gives a longer one; never less); 256 MiB
// messages both ways, no compression; a connection of its own (not shared
// with other channels to the same target). A Unix target carries the
// placeholder authority.
grpc::ChannelArguments env_channel_arguments(const helpers::address::EnvConnectTarget& target,
                                             std::chrono::milliseconds attempt_within = kConnectTimeout);

// Builds the channel for a parsed target; nothing is connected yet.
std::shared_ptr<grpc::Channel> create_env_channel(const helpers::address::EnvConnectTarget& target,
                                                  std::chrono::milliseconds attempt_within = kConnectTimeout);

// Asks the channel to connect and completes once it is ready. Fails with a
// description naming `address` when the connection attempt fails (nothing
// listening, no socket file: at once) or nothing is established within
// `timeout`; a peer that takes the connection and is slow to answer is
// waited for until the channel's attempt or `timeout` ends. The wait runs on
// a short-lived thread of its own, which notices within 100 ms that the
// awaitable was abandoned and then stops.
asio::awaitable<tl::expected<void, std::string>> wait_until_connected(std::shared_ptr<grpc::Channel> channel,
                                                                      std::string address,
                                                                      std::chrono::milliseconds timeout);

}  // namespace korvex_grpc::env::client
