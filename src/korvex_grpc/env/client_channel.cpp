#include "korvex_grpc/env/client_channel.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/os_random.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_base/text.hpp"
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

// gRPC keeps why a connection attempt failed to itself: the channel's state
// is all it tells. A call that does not wait for the connection fails at once
// on such a channel with the attempt's error in its text. The method is the
// standard health check, harmless should the channel have connected since.
std::optional<std::string> ask_failure_reason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request, &queue);
  call->StartCall();
  call->Finish(&response, &status, call.get());
  void* tag = nullptr;
  bool ok = false;
  (void)queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE || status.error_message().empty()) return std::nullopt;
  return connect_failure_reason(status.error_message());
}

// Blocks until the channel is ready, has failed, or the deadline passed;
// gives up early once `abandoned` says nobody waits for the answer.
template <typename Abandoned>
tl::expected<void, std::string> watch_until_connected(const std::shared_ptr<grpc::Channel>& shared_channel,
                                                      const std::string& address, std::chrono::milliseconds timeout,
                                                      Abandoned abandoned) {
  grpc::Channel& channel = *shared_channel;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // Far beyond any wait anyone means, and short of the clock's end.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  auto deadline = std::chrono::system_clock::now() + std::min<std::chrono::milliseconds>(timeout, kLongest);
  // A caller that gave up before this thread began (its deadline passed
  // while the thread started, or while gRPC was still ending) gets no
  // attempt: nobody would read its outcome, and a connect started only to be
  // let go makes gRPC's shutdown, when this is its last channel, wait for it.
  if (abandoned()) {
    return tl::unexpected(fmt::format("connection to {} given up before it was attempted", address));
  }
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE: {
        // An attempt ends this way at once on a refusal (nothing listening,
        // no socket file), and at the end of its own time when the peer took
        // the connection but never completed HTTP/2's handshake. A caller
        // that means to wait for a server still starting tries again itself
        // (connect_until_ready), so that it learns why each attempt failed.
        auto reason = ask_failure_reason(shared_channel);
        return tl::unexpected(fmt::format("failed to connect to {} ({})", address,
                                          reason ? *reason : fmt::format("channel state {}", state_name(state))));
      }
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

// Whether gRPC's resolvers can take "host:port" apart. They split it as
// follows and refuse a text that does not split, or splits to an empty host:
// a bracketed host must close its bracket, hold a colon (an IPv6 literal)
// and be followed by nothing or ":port"; otherwise exactly one colon parts
// host from port, and none or several leave the whole text the host.
bool grpc_splits_host_port(std::string_view name) {
  if (name.starts_with('[')) {
    const auto close = name.find(']', 1);
    if (close == std::string_view::npos) return false;
    if (close + 1 != name.size() && name[close + 1] != ':') return false;
    return name.substr(1, close - 1).find(':') != std::string_view::npos;
  }
  const auto colon = name.find(':');
  if (colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) return colon > 0;
  return !name.empty();
}

constexpr std::string_view kUnparseable = "unparseable host:port";

// Why an IPv6 zone cannot be used; none when it names an interface of this
// machine. gRPC reads a zone of digits alone as an interface index when the
// number fits 32 bits, and passes it on unchecked; any other zone, or a
// larger number, it looks up as an interface name, printing a line each time
// there is none. The kernel ignores the index for an address that needs no
// zone, but refuses one naming no interface for a link-local address: an
// index naming none is as unknown as a name naming none.
std::optional<std::string> zone_unusable(std::string_view zone) {
  if (zone.empty()) return std::string(kUnparseable);
  auto found = helpers::address::zone_interface(zone);
  if (!found) return std::move(found).error();
  return std::nullopt;
}

// Why gRPC cannot resolve "host:port" and connect to it without a word on
// standard error, or why the kernel would refuse every attempt; none when
// neither. No control byte (a NUL would end the name early and name another
// host); a bracketed host is an IPv6 literal, with a zone only where it
// names an interface; any other host holds no bracket and no '%', which no
// name holds and gRPC would read as a zone. A link-local address names no
// host until a zone says on which link: without one every attempt fails at
// once ("invalid argument").
std::optional<std::string> host_port_unusable(std::string_view name) {
  auto has_control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7f;
    });
  };
  if (!grpc_splits_host_port(name)) return std::string(kUnparseable);
  if (has_control(name)) {
    // One in a zone alone ("[::%1\0]:5") is the zone's: refused as any zone
    // naming no interface is, and taken where an interface bears that whole
    // name (which may hold any byte but NUL, '/', ':' and white space).
    const auto close = name.find(']');
    const auto percent = name.find('%');
    if (!name.starts_with('[') || percent >= close || has_control(name.substr(0, percent)) ||
        has_control(name.substr(close))) {
      return std::string(kUnparseable);
    }
    if (auto unusable = zone_unusable(name.substr(percent + 1, close - percent - 1))) return unusable;
  }
  const bool bracketed = name.starts_with('[');
  std::string literal;
  std::optional<std::string> zone;
  if (bracketed) {
    const std::string_view inside = name.substr(1, name.find(']') - 1);
    const auto percent = inside.find('%');
    literal = inside.substr(0, percent);
    if (percent != std::string_view::npos) zone = std::string(inside.substr(percent + 1));
  } else {
    if (name.find_first_of("[]%") != std::string_view::npos) return std::string(kUnparseable);
    // Several colons leave the whole text the host, which may be an IPv6
    // literal; with one it is a name or an IPv4 address.
    const auto colon = name.find(':');
    if (name.find(':', colon + 1) == std::string_view::npos) return std::nullopt;
    literal = name;
  }
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1) {
    if (bracketed) return std::string(kUnparseable);
    return std::nullopt;
  }
  if (zone) return zone_unusable(*zone);
  if (IN6_IS_ADDR_LINKLOCAL(&parsed)) return std::string("a link-local address needs a zone naming its interface");
  return std::nullopt;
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
  // It reads the largest int as no bound at all, and then sets no timer on a
  // TCP connect in flight: a channel let go with one pending leaves gRPC's
  // shutdown waiting for it, up to ten seconds, and every client and server
  // started meanwhile waits for that shutdown. One millisecond less (some 24
  // days) is a bound that never cuts an attempt anyone waits for, and ends
  // such a connect as soon as gRPC shuts down.
  const auto attempt = std::clamp<std::chrono::milliseconds::rep>(attempt_within.count(), kConnectTimeout.count(),
                                                                   std::numeric_limits<int>::max() - 1);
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
  return grpc::CreateCustomChannel(helpers::address::grpc_channel_target(helpers::address::through_interface(target)),
                                   grpc::InsecureChannelCredentials(),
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
    auto outcome = watch_until_connected(channel, address, timeout, [&] { return tx.is_closed(); });
    // The channel is let go before the answer is sent: once the caller goes
    // on (and may tear gRPC down), this thread holds nothing of gRPC's.
    channel.reset();
    (void)tx.send(std::move(outcome));
  });
  auto outcome = co_await rx.receive();
  if (!outcome) co_return tl::unexpected(std::string("connection watcher ended without an answer"));
  co_return std::move(*outcome);
}

std::string connect_failure_reason(std::string_view grpc_message) {
  // The system's words come last, after the address the attempt was made to.
  std::string_view reason = grpc_message;
  if (auto colon = reason.rfind(": "); colon != std::string_view::npos) reason.remove_prefix(colon + 2);
  // A system call may name itself first ("recvmsg:Connection reset by peer").
  if (auto colon = reason.find(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < reason.size() &&
                                     reason[colon + 1] != ' ' &&
                                     std::all_of(reason.begin(), reason.begin() + colon, [](char c) {
                                       return std::islower(static_cast<unsigned char>(c)) ||
                                              std::isdigit(static_cast<unsigned char>(c)) || c == '_';
                                     })) {
    reason.remove_prefix(colon + 1);
  }
  std::string phrase(reason);
  // "Connection refused" reads "connection refused" inside a sentence; an
  // initialism ("EOF") keeps its capitals.
  if (phrase.size() >= 2 && std::isupper(static_cast<unsigned char>(phrase[0])) &&
      !std::isupper(static_cast<unsigned char>(phrase[1]))) {
    phrase[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(phrase[0])));
  }
  return phrase;
}

std::chrono::milliseconds ConnectAttempts::failed(std::string description) {
  std::lock_guard lock(mu_);
  last_ = std::move(description);
  ++failures_;
  return pauses_.next();
}

std::optional<error::Error> ConnectAttempts::last_failure() const {
  std::lock_guard lock(mu_);
  if (!last_) return std::nullopt;
  return error::Error(error::TransportError::connect_failed(*last_));
}

std::size_t ConnectAttempts::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::chrono::milliseconds RetryPause::next() {
  constexpr std::chrono::milliseconds kLongest{1000};
  const auto base = base_;
  base_ = std::min<std::chrono::milliseconds>(kLongest, base_ * 8 / 5);
  // Up to a fifth either way.
  const auto spread = base.count() / 5;
  const auto offset = static_cast<std::chrono::milliseconds::rep>(
                          korvex_base::os_random_u64() % static_cast<std::uint64_t>(2 * spread + 1)) -
                      spread;
  return std::chrono::milliseconds(base.count() + offset);
}

asio::awaitable<bool> pause_after_failed_attempt(ConnectAttempts& attempts, std::string description) {
  // A timer on the caller's executor: nothing blocks, and the caller's
  // cancellation ends it at once.
  asio::steady_timer pause(co_await asio::this_coro::executor, attempts.failed(std::move(description)));
  std::error_code cancelled;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  co_return !cancelled;
}

std::optional<std::string> handshake_connection_lost(const error::Error& failure, std::string_view address) {
  std::string what;
  if (const auto* cancelled = failure.get_if<error::Cancelled>()) {
    what = connect_failure_reason(cancelled->message);
    if (what.empty()) what = "CANCELLED";
  } else if (const auto* transport = failure.get_if<error::TransportError>();
             transport != nullptr && transport->kind == error::TransportError::Kind::Unavailable) {
    what = connect_failure_reason(transport->message);
    if (what.empty()) what = "UNAVAILABLE";
  } else {
    return std::nullopt;
  }
  return fmt::format("failed to connect to {} (the endpoint went away during the handshake: {})", address, what);
}

asio::awaitable<bool> retry_after_handshake_failure(ConnectAttempts& attempts, const error::Error& failure,
                                                    std::string_view address) {
  auto lost = handshake_connection_lost(failure, address);
  if (!lost) co_return false;
  co_return co_await pause_after_failed_attempt(attempts, std::move(*lost));
}

std::optional<std::string> unusable_target(const helpers::address::EnvConnectTarget& target, std::string_view address) {
  if (target.unix_path) {
    // gRPC would make a channel that can never connect, and say only that
    // it failed.
    if (target.unix_path->size() <= helpers::address::kLongestUnixPath) return std::nullopt;
    return fmt::format("failed to connect to {} ({})", address, helpers::address::kUnixPathTooLong);
  }
  std::string_view authority = target.endpoint;
  if (authority.starts_with("http://")) authority.remove_prefix(std::string_view("http://").size());
  auto why = host_port_unusable(authority);
  if (!why) return std::nullopt;
  return fmt::format("failed to connect to {} ({})", address, *why);
}

asio::awaitable<tl::expected<std::shared_ptr<grpc::Channel>, std::string>> connect_until_ready(
    helpers::address::EnvConnectTarget target, std::string address, ConnectAttempts& attempts) {
  if (auto unusable = unusable_target(target, address)) co_return tl::unexpected(std::move(*unusable));
  // The caller's deadline ends the wait: an attempt whose peer took the
  // connection is not cut short by a bound of its own.
  constexpr auto kUnbounded = std::chrono::milliseconds::max();
  for (;;) {
    auto channel = create_env_channel(target, kUnbounded);
    if (!channel) co_return tl::unexpected(std::string("the channel could not be created"));
    auto connected = co_await wait_until_connected(channel, address, kUnbounded);
    if (connected) co_return channel;
    channel.reset();
    if (!co_await pause_after_failed_attempt(attempts, connected.error())) {
      co_return tl::unexpected(std::move(connected).error());
    }
  }
}

}  // namespace korvex_grpc::env::client
