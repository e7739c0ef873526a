// The HTTP/2 channel of the environment client: the channel settings every
// client uses (keepalive, connect timeout, message limits), the wait until
// the first connection is established, without blocking the caller's runtime,
// and the connect that keeps trying until an endpoint still starting listens
// and answers. The model client connects through it too.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"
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
// description naming `address` and, where gRPC tells it, the reason ("failed
// to connect to tcp://127.0.0.1:1 (connection refused)") when the connection
// attempt fails (nothing listening, no socket file: at once), or one saying
// so when nothing is established within `timeout`; a peer that takes the
// connection and is slow to answer is waited for until the channel's attempt
// or `timeout` ends. The wait runs on a short-lived thread of its own, which
// notices within 100 ms that the awaitable was abandoned and then stops.
asio::awaitable<tl::expected<void, std::string>> wait_until_connected(std::shared_ptr<grpc::Channel> channel,
                                                                      std::string address,
                                                                      std::chrono::milliseconds timeout);

// The reason in the text gRPC gives a call on a channel whose connection
// attempt failed ("failed to connect to all addresses; last error: UNKNOWN:
// ipv4:127.0.0.1:1: Failed to connect to remote host: Connection refused"):
// its last part, the system's, as a phrase ("connection refused").
std::string connect_failure_reason(std::string_view grpc_message);

// The pause before the next attempt of a connect that keeps trying: 100 ms
// after the first failure, 1.6 times longer after each next, never above
// 1 s, each spread by up to a fifth either way so that clients started
// together do not knock in step.
class RetryPause {
 public:
  std::chrono::milliseconds next();

 private:
  std::chrono::milliseconds base_{100};
};

// The failures met by a connect that keeps trying, for the caller whose own
// deadline ends it: that caller reports the last one. Filled by the connect,
// read once it has ended; the lock covers a caller that reads it early.
class ConnectAttempts {
 public:
  // Records a failed attempt; returns the pause before the next one, which
  // grows with the failures of the whole connect, whatever step failed.
  std::chrono::milliseconds failed(std::string description);
  // Transport(ConnectFailed) with the description of the last failed
  // attempt; none while no attempt has failed.
  std::optional<error::Error> last_failure() const;
  std::size_t failures() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> last_;
  std::size_t failures_ = 0;
  RetryPause pauses_;
};

// Records a failed attempt and waits, on the caller's executor, the pause
// before the next one. False when the caller stopped waiting during it.
asio::awaitable<bool> pause_after_failed_attempt(ConnectAttempts& attempts, std::string description);

// The description of a connect to `address` whose handshake failed with
// `failure` because the endpoint went away after it took the connection:
// the call ended with Transport(Unavailable) (the endpoint closed or reset
// the connection, or refused the one made again for the call; or it could
// not take the call now) or Cancelled (a server stopping cancels the calls
// it has). To the caller that is a connect that failed, so the description
// names the address and what happened ("failed to connect to
// tcp://127.0.0.1:5 (the endpoint went away during the handshake: socket
// closed)"). None for every other failure: the peer's own answer (an
// unknown method, a refused token, an incompatible handshake).
std::optional<std::string> handshake_connection_lost(const error::Error& failure, std::string_view address);

// Whether a connect to `address` that keeps trying makes a new attempt after
// its handshake failed with `failure`: yes when the endpoint went away
// (`handshake_connection_lost`), recorded and paused after as a refusal is;
// never after the peer's own answer, which a new attempt would only repeat,
// nor once the caller stopped waiting.
asio::awaitable<bool> retry_after_handshake_failure(ConnectAttempts& attempts, const error::Error& failure,
                                                    std::string_view address);

// The description of a connect to `target` (shown as `address`) that cannot
// succeed, found before any channel is made: a host and port that gRPC
// cannot split ("[::1", "[::1]x:5") or would read otherwise (a control
// byte, a bracket or '%' outside an IPv6 literal, a zone naming no
// interface, by name or by index, or a number beyond 32 bits); a link-local
// address without a zone, which the kernel refuses every attempt to; or a
// socket path longer than a socket address holds (`kLongestUnixPath`). gRPC
// would find most only when the channel resolves the target, with an error
// line on standard error each time, and report each as a failed attempt
// that a connect that keeps trying repeats until its deadline. Worded as
// that failed attempt was ("failed to connect to tcp://[fe80::1]:5 (a
// link-local address needs a zone naming its interface)"); none for a
// usable target.
std::optional<std::string> unusable_target(const helpers::address::EnvConnectTarget& target, std::string_view address);

// Connects a channel to `target` (shown as `address`), waiting for an
// endpoint that is still starting: a failed attempt (nothing listening, no
// socket file yet) is followed, after a `RetryPause` on the caller's
// executor, by a new one on a new channel, and a peer that takes the
// connection is given all the time it needs. Ends when a connection is
// established or the caller stops awaiting (its deadline or an interrupt,
// through cancellation). Every failed attempt is recorded in `attempts`. An
// unusable target fails at once, unrecorded.
asio::awaitable<tl::expected<std::shared_ptr<grpc::Channel>, std::string>> connect_until_ready(
    helpers::address::EnvConnectTarget target, std::string address, ConnectAttempts& attempts);

}  // namespace korvex_grpc::env::client
