/*
 * Checks how a client reaches an environment server, from the address text to an answered
 * handshake. An address is parsed into a target, unusable_target refuses what could never connect,
 * env_channel_arguments sets the limits, and EnvClient connects once (connect_with_token) or keeps
 * trying (connect_patiently), recording its failures in ConnectAttempts. Closed ports, silent
 * sockets, a mute gRPC server and a fake server play the peers. Coroutines run on an AsyncRunner,
 * and many tests bound the elapsed time, since failing at once and failing at the timeout are
 * different results.
 */
#include "korvex_grpc/env/client_channel.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/env/fake_env_server.hpp"
#include "korvex_grpc/env/client.hpp"

namespace korvex_grpc::env::client {
namespace {

using korvex_test::AsyncRunner;
using korvex_test::FakeEnvServer;

// A loopback port that nothing listens on (bound once, then released).
int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  // The socket is bound but never listens, so a later connect to the port is refused at once
  // instead of hanging.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A loopback socket that takes connections (the kernel completes them) and
// never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept: the kernel completes up to the backlog's worth of connections by
    // itself. A client sees TCP succeed and then waits for HTTP/2 settings that never come.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A gRPC server that takes every call and answers none: the connection is
// established, the handshake never answered.
class MuteServer {
 public:
  // The generic service takes calls of any method, but no call is ever requested from it, so they
  // stay pending. The service and the queue have to be registered before BuildAndStart, which also
  // fills in port_.
  MuteServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&generic_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("mute server failed to start");
  }
  ~MuteServer() {
    // A deadline of now cancels the pending calls rather than waiting for them. The server goes
    // first, then the queue, and the queue must be drained until Next returns false before it may
    // be destroyed.
    server_->Shutdown(std::chrono::system_clock::now());
    cq_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
    }
  }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  // Members are destroyed in reverse order, so the server goes before the queue and the service it
  // was built with.
  grpc::AsyncGenericService generic_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
};

// Joins both steps so that a test sees one result, whichever of them failed. The address is taken
// by value because the coroutine may run after the caller's string is gone, and the client lives
// in the coroutine's frame while the handshake is awaited.
asio::awaitable<Result<EnvHandshake>> connect_and_handshake(std::string address) {
  auto client = co_await EnvClient::connect_with_token(std::move(address), "");
  if (!client) co_return tl::unexpected(std::move(client).error());
  co_return co_await client->handshake();
}

struct ScopedCwd {
  // The initialiser runs before the constructor's body, so it saves the directory as it was before
  // the change.
  std::filesystem::path previous = std::filesystem::current_path();
  explicit ScopedCwd(const std::filesystem::path& p) { std::filesystem::current_path(p); }
  ~ScopedCwd() { std::filesystem::current_path(previous); }
};

TEST(ChannelArguments, CarryKeepaliveConnectTimeoutAndMessageLimits) {
  helpers::address::EnvConnectTarget tcp{"http://127.0.0.1:1", "tcp://127.0.0.1:1", std::nullopt};
  auto tcp_args = env_channel_arguments(tcp);
  // The raw struct only points into tcp_args, which must stay alive while it is read.
  grpc_channel_args raw = tcp_args.c_channel_args();
  std::map<std::string, int> ints;
  std::map<std::string, std::string> texts;
  for (std::size_t i = 0; i < raw.num_args; ++i) {
    if (raw.args[i].type == GRPC_ARG_INTEGER) ints[raw.args[i].key] = raw.args[i].value.integer;
    if (raw.args[i].type == GRPC_ARG_STRING) texts[raw.args[i].key] = raw.args[i].value.string;
  }
  // Looking up a missing key yields 0, so an argument that was never set fails these checks too.
  EXPECT_EQ(ints[GRPC_ARG_KEEPALIVE_TIME_MS], 30000);
  EXPECT_EQ(ints[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], 10000);
  EXPECT_EQ(ints[GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS], 1);
  // gRPC gives each connection attempt at least this long, so this argument serves as the connect
  // timeout of 10 s.
  EXPECT_EQ(ints[GRPC_ARG_MIN_RECONNECT_BACKOFF_MS], 10000);
  // 268435456 bytes is 256 MiB, the same in both directions.
  EXPECT_EQ(ints[GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH], 268435456);
  EXPECT_EQ(ints[GRPC_ARG_MAX_SEND_MESSAGE_LENGTH], 268435456);
  // A TCP target sets no authority of its own. A socket path is no host name, so the Unix target
  // below must carry the placeholder's authority instead.
  EXPECT_EQ(texts.count(GRPC_ARG_DEFAULT_AUTHORITY), 0u);

  helpers::address::EnvConnectTarget unix{std::string(helpers::address::kUnixEndpointPlaceholder), "unix:///tmp/s",
                                          "/tmp/s"};
  auto unix_args = env_channel_arguments(unix);
  grpc_channel_args uraw = unix_args.c_channel_args();
  bool authority = false;
  for (std::size_t i = 0; i < uraw.num_args; ++i) {
    if (std::string_view(uraw.args[i].key) == GRPC_ARG_DEFAULT_AUTHORITY) {
      authority = true;
      EXPECT_STREQ(uraw.args[i].value.string, "[::]:50051");
    }
  }
  EXPECT_TRUE(authority);
}

TEST(ChannelArguments, AnAttemptIsGivenTheCallersLongerTimeButNeverLessThanTheConnectTimeout) {
  helpers::address::EnvConnectTarget tcp{"http://127.0.0.1:1", "tcp://127.0.0.1:1", std::nullopt};
  struct Case {
    std::chrono::milliseconds attempt_within;
    int expected;
  };
  // The larger of the connect timeout and the caller's time wins: 500 ms is raised to 10000 and 30
  // s stays 30000. The longest duration does not fit an int and must be capped, not wrapped.
  const std::vector<Case> cases = {{std::chrono::milliseconds(500), 10000},
                                   {std::chrono::seconds(30), 30000},
                                   // gRPC reads the largest int as no bound, which leaves a
                                   // connect in flight without a timer: one less is the longest.
                                   {std::chrono::milliseconds::max(), std::numeric_limits<int>::max() - 1}};
  for (const auto& c : cases) {
    auto args = env_channel_arguments(tcp, c.attempt_within);
    grpc_channel_args raw = args.c_channel_args();
    // Empty until the argument is found, so a missing one cannot pass for a value.
    std::optional<int> attempt;
    for (std::size_t i = 0; i < raw.num_args; ++i) {
      if (std::string_view(raw.args[i].key) == GRPC_ARG_MIN_RECONNECT_BACKOFF_MS) attempt = raw.args[i].value.integer;
    }
    EXPECT_EQ(attempt, c.expected) << c.attempt_within.count();
  }
}

TEST(Connect, BareHostAndPortConnectsOverTcpAndShowsTcpAddress) {
  // The runtime outlives the server: calls the server ends complete into it.
  AsyncRunner rt;
  FakeEnvServer server;
  // The lambda may capture by reference because run() blocks until the coroutine has finished. The
  // runner keeps the lambda itself alive for as long as the coroutine needs it.
  auto client = rt.run([&]() { return EnvClient::connect_with_token(server.tcp_address(), ""); });
  ASSERT_TRUE(client) << to_string(client.error());
  EXPECT_EQ(client->address(), "tcp://" + server.tcp_address());
  EXPECT_EQ(client->state(), ClientState::Connected);
  // Connecting sends no request.
  EXPECT_EQ(server.handshakes(), 0);
  EXPECT_EQ(server.join_calls(), 0);
}

TEST(Connect, HttpAddressKeepsItsText) {
  // The runtime outlives the server: calls the server ends complete into it.
  AsyncRunner rt;
  FakeEnvServer server;
  // Surrounding spaces and newlines are dropped, but the scheme as written is kept in what
  // address() shows.
  std::string address = "  http://" + server.tcp_address() + "\n";
  auto client = rt.run([&]() { return EnvClient::connect_with_token(address, ""); });
  ASSERT_TRUE(client) << to_string(client.error());
  EXPECT_EQ(client->address(), "http://" + server.tcp_address());
}

TEST(Connect, UnixSocketGivenByRelativePathConnectsUnderWorkingDirectory) {
  // The process id in the name keeps test runs at the same time from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / ("korvex-envc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto socket = dir / "env.sock";
  AsyncRunner rt;
  // The server binds by absolute path; only the client is given the relative one.
  FakeEnvServer server("unix:" + socket.string());
  {
    ScopedCwd cwd(dir);
    auto client = rt.run([&]() { return EnvClient::connect_with_token("unix://env.sock", ""); });
    ASSERT_TRUE(client) << to_string(client.error());
    // The relative path is resolved against the working directory and shown whole, so messages
    // stay meaningful after a change of directory.
    EXPECT_EQ(client->address(), "unix://" + socket.string());
    auto hs = rt.run([&]() { return client->handshake(); });
    ASSERT_TRUE(hs) << to_string(hs.error());
  }
  server.stop();
  std::filesystem::remove_all(dir);
}

TEST(Connect, DeadPortFailsWellWithinTheConnectTimeout) {
  AsyncRunner rt;
  std::string address = "127.0.0.1:" + std::to_string(dead_port());
  auto started = std::chrono::steady_clock::now();
  auto client = rt.run([&]() { return EnvClient::connect_with_token(address, ""); });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  const auto* t = client.error().get_if<error::TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, error::TransportError::Kind::ConnectFailed);
  EXPECT_EQ(to_string(client.error()),
            "transport error: failed to connect: failed to connect to tcp://" + address + " (connection refused)");
  // Half of the 10 s connect timeout: a refusal has to end the connect rather than let the timeout
  // run out.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Connect, APeerThatNeverAnswersTheHandshakeFailsToConnectAtTheConnectTimeout) {
  SilentListener silent;
  MuteServer mute;
  // The silent socket never completes HTTP/2's own handshake, so the
  // channel gives up on it; the mute server's connection is established and
  // the answer to the handshake is what never comes.
  struct Case {
    std::string what;
    std::string address;
    std::string why;
  };
  // An empty `why` means that only the address is checked, as the text after it is gRPC's. The
  // mute server's message comes from the bound on the handshake, so it is checked in full.
  const std::vector<Case> cases = {{"a socket that never speaks", silent.address(), ""},
                                   {"a server that answers no call", mute.address(),
                                    " not established within 10000ms (no answer to the handshake)"}};
  AsyncRunner rt(4);
  const auto started = std::chrono::steady_clock::now();
  // Both at once: each waits out the whole connect timeout.
  std::vector<std::future<Result<EnvHandshake>>> outcomes;
  // Each lambda holds a reference to an element of `cases`, so the vector must outlive the runner;
  // it is declared first and destroyed last.
  for (const auto& c : cases) outcomes.push_back(rt.start([&c]() { return connect_and_handshake(c.address); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Without a bound on the handshake the mute server's case never ends.
    ASSERT_EQ(outcomes[i].wait_for(std::chrono::seconds(40)), std::future_status::ready) << cases[i].what;
    const auto took = std::chrono::steady_clock::now() - started;
    auto outcome = outcomes[i].get();
    ASSERT_FALSE(outcome) << cases[i].what;
    const auto* t = outcome.error().get_if<error::TransportError>();
    ASSERT_NE(t, nullptr) << to_string(outcome.error());
    EXPECT_EQ(t->kind, error::TransportError::Kind::ConnectFailed) << to_string(outcome.error());
    EXPECT_TRUE(to_string(outcome.error()).starts_with("transport error: failed to connect: "))
        << to_string(outcome.error());
    EXPECT_NE(to_string(outcome.error()).find("tcp://" + cases[i].address + cases[i].why), std::string::npos)
        << to_string(outcome.error());
    // Just under 10 s, to allow for coarse timers, shows that the timeout was really waited for.
    // Time runs from the common start, so the second case also includes any wait for the first.
    EXPECT_GE(took, std::chrono::seconds(9)) << cases[i].what;
    EXPECT_LT(took, std::chrono::seconds(30)) << cases[i].what;
  }
}

TEST(Connect, HandshakeWithoutABoundOfItsOwnWaitsForTheCallersDeadline) {
  MuteServer mute;
  AsyncRunner rt;
  // Connecting succeeds against the mute server because only the HTTP/2 connection is needed. The
  // std::nullopt given to handshake() below removes its own 10 s bound.
  auto client = rt.run([&]() { return EnvClient::connect_with_token(mute.address(), ""); });
  ASSERT_TRUE(client) << to_string(client.error());
  // The caller's timer is the only deadline: it ends the wait, and the
  // abandoned handshake leaves the client as it was.
  auto raced = rt.run([&]() { return korvex_test::with_timeout(client->handshake(std::nullopt), std::chrono::milliseconds(300)); });
  // An empty optional means the 300 ms timer won the race; a failed handshake would have given a
  // value holding an error.
  EXPECT_FALSE(raced.has_value());
  EXPECT_EQ(client->state(), ClientState::Connected);
}

TEST(Connect, AConnectWithALongerAttemptStillFailsAtOnceWhenRefused) {
  // Nothing listens at the port, no socket file at the path: the refusal
  // ends the connect at once, however long a slow peer would be given.
  struct Case {
    std::string address;
    std::string display;
    std::string reason;
  };
  const int port = dead_port();
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), "tcp://127.0.0.1:" + std::to_string(port), "connection refused"},
      {"unix:///nonexistent/korvex/env.sock", "unix:///nonexistent/korvex/env.sock", "no such file or directory"},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto client = rt.run([&]() { return EnvClient::connect_with_token(c.address, "", std::chrono::seconds(20)); });
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client) << c.address;
    EXPECT_EQ(to_string(client.error()),
              "transport error: failed to connect: failed to connect to " + c.display + " (" + c.reason + ")");
    // Two seconds is a tenth of the attempt time asked for, so passing means that the longer time
    // was not waited out.
    EXPECT_LT(took, std::chrono::seconds(2)) << c.address;
  }
}

TEST(Connect, RetryingConnectWaitsForAServerThatStartsLater) {
  // Nothing listens yet (no socket file, a closed port) when the connect
  // begins; the server starts a second later.
  auto dir = std::filesystem::temp_directory_path() / ("korvex-late-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string address;
    std::string listen;
  };
  // The same port is closed when the connect begins and bound by the late server, so it is chosen
  // once for both uses.
  const int port = dead_port();
  const std::vector<Case> cases = {
      {"unix://" + (dir / "env.sock").string(), "unix:" + (dir / "env.sock").string()},
      {"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    AsyncRunner rt;
    std::unique_ptr<FakeEnvServer> server;
    std::chrono::steady_clock::time_point listening;
    // `server` and `listening` are written on this thread and must not be read before join(). It
    // starts before the connect, so the client's first attempts find nothing there.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      server = std::make_unique<FakeEnvServer>(c.listen);
      listening = std::chrono::steady_clock::now();
    });
    ConnectAttempts attempts;
    const auto started = std::chrono::steady_clock::now();
    auto client = rt.run([&]() {
      return korvex_test::with_timeout(EnvClient::connect_patiently(c.address, "", attempts), std::chrono::seconds(20));
    });
    const auto connected = std::chrono::steady_clock::now();
    late.join();
    // Two layers are unpacked: the optional is empty if the 20 s timer won, and the result inside
    // it holds an error if the connect itself gave up.
    ASSERT_TRUE(client.has_value()) << c.address << ": still connecting after 20 s";
    ASSERT_TRUE(*client) << to_string(client->error());
    EXPECT_GE(connected - started, std::chrono::seconds(1)) << c.address;
    // Tried again within the pause's longest, 1.2 s, after the server began
    // listening; and no more often than every 80 ms before.
    EXPECT_LT(connected - listening, std::chrono::milliseconds(1500)) << c.address;
    EXPECT_GE(attempts.failures(), 2u) << c.address;
    // The shortest pause is 80 ms, 100 less a fifth, and 1 s holds 12.5 of those, so 13 failures
    // is the ceiling before the server listens.
    EXPECT_LE(attempts.failures(), 13u) << c.address;
    // A handshake shows that the client won by retrying is usable, not merely connected.
    auto hs = rt.run([&]() { return (*client)->handshake(); });
    EXPECT_TRUE(hs) << to_string(hs.error());
    server->stop();
  }
  std::filesystem::remove_all(dir);
}

TEST(Connect, RetryingConnectKeepsTheLastFailureForTheCallerThatGivesUp) {
  struct Case {
    std::string address;
    std::string last_failure;
  };
  const int port = dead_port();
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), "transport error: failed to connect: failed to connect to tcp://127.0.0.1:" +
                                                std::to_string(port) + " (connection refused)"},
      {"unix:///nonexistent/korvex/env.sock",
       "transport error: failed to connect: failed to connect to unix:///nonexistent/korvex/env.sock (no such file or "
       "directory)"},
  };
  for (const auto& c : cases) {
    AsyncRunner rt;
    // The record belongs to the caller, outside the coroutine, so it survives when the timer
    // abandons the connect. That is how the caller can still say why nothing was reached.
    ConnectAttempts attempts;
    const auto started = std::chrono::steady_clock::now();
    auto client = rt.run([&]() {
      return korvex_test::with_timeout(EnvClient::connect_patiently(c.address, "", attempts),
                                       std::chrono::milliseconds(1500));
    });
    const auto took = std::chrono::steady_clock::now() - started;
    // The patient connect has no end of its own for a refused address, so an empty optional is the
    // expected result here.
    EXPECT_FALSE(client.has_value()) << c.address << ": the caller's deadline ends the connect";
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(3));
    auto last = attempts.last_failure();
    ASSERT_TRUE(last) << c.address;
    EXPECT_EQ(to_string(*last), c.last_failure);
    // Paused between attempts (100 ms, growing), not spinning: in 1.5 s
    // about six attempts, certainly fewer than ten.
    EXPECT_GE(attempts.failures(), 3u) << c.address;
    EXPECT_LE(attempts.failures(), 9u) << c.address;
  }
}

TEST(Connect, RetryingConnectRefusesABadAddressAtOnce) {
  AsyncRunner rt;
  ConnectAttempts attempts;
  auto client = rt.run([&]() { return EnvClient::connect_patiently("ftp://host:1", "", attempts); });
  ASSERT_FALSE(client);
  EXPECT_EQ(to_string(client.error()), "transport error: invalid address: unsupported address scheme 'ftp'");
  // A parse error comes before any attempt, so it is returned directly and nothing is recorded.
  EXPECT_FALSE(attempts.last_failure());
}

TEST(RetryPause, GrowsFromATenthOfASecondToASecondAndSpreadsByAFifth) {
  struct Case {
    int attempt;
    std::chrono::milliseconds base;
  };
  // Each base is the last one times 1.6, cut to whole milliseconds: 256 gives 409, 409 gives 654,
  // and 654 would give 1046 but is capped at 1000. Attempt 30 checks that the cap holds.
  const std::vector<Case> cases = {{1, std::chrono::milliseconds(100)}, {2, std::chrono::milliseconds(160)},
                                   {3, std::chrono::milliseconds(256)}, {4, std::chrono::milliseconds(409)},
                                   {5, std::chrono::milliseconds(654)}, {6, std::chrono::milliseconds(1000)},
                                   {7, std::chrono::milliseconds(1000)}, {30, std::chrono::milliseconds(1000)}};
  // The spread is random, so the sequence is drawn 50 times to give a value outside the range a
  // fair chance to show.
  for (int run = 0; run < 50; ++run) {
    RetryPause pauses;
    int attempt = 0;
    for (const auto& c : cases) {
      std::chrono::milliseconds pause{};
      // Attempts missing from the table still have to be drawn, as each call moves the pause on:
      // going from 7 to 30 takes 23 calls, and only the last pause is checked.
      while (attempt < c.attempt) {
        pause = pauses.next();
        ++attempt;
      }
      // The fifth is a whole-number division: for 409 it is 81, so pauses from 328 to 490 ms pass.
      EXPECT_GE(pause, c.base - c.base / 5) << "attempt " << c.attempt;
      EXPECT_LE(pause, c.base + c.base / 5) << "attempt " << c.attempt;
    }
  }
}

TEST(ConnectFailureReason, IsTheSystemsPhraseAtTheEndOfGrpcsText) {
  struct Case {
    std::string grpc_message;
    std::string reason;
  };
  // The reason is what follows the last colon and space, with its first letter lowered unless the
  // word is in capitals, like EOF. The "recvmsg:" prefix is dropped although no space follows it,
  // while the colon in "host:port" must not split the phrase. Empty text stays empty.
  const std::vector<Case> cases = {
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to connect to remote host: "
       "Connection refused",
       "connection refused"},
      {"failed to connect to all addresses; last error: UNKNOWN: unix:/tmp/x.sock: No such file or directory",
       "no such file or directory"},
      {"failed to connect to all addresses; last error: UNAVAILABLE: ipv4:10.0.0.1:80: Socket closed", "socket closed"},
      {"last error: UNKNOWN: ipv4:127.0.0.1:1: EOF", "EOF"},
      {"Connection reset by peer", "connection reset by peer"},
      {"recvmsg:Connection reset by peer", "connection reset by peer"},
      {"unparseable host:port", "unparseable host:port"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_reason(c.grpc_message), c.reason) << c.grpc_message;
}

TEST(HandshakeConnectionLost, NamesTheAddressAndWhatHappenedOnlyWhenTheEndpointWentAway) {
  struct Case {
    grpc::Status status;
    std::optional<std::string> description;
  };
  const std::string gone = "failed to connect to tcp://127.0.0.1:5 (the endpoint went away during the handshake: ";
  // UNAVAILABLE and CANCELLED count as a lost endpoint, and the name of the code stands in when
  // the message is empty. Other codes mean that the peer answered or time ran out, and trying
  // again as if it had gone would hide that.
  const std::vector<Case> cases = {
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"), gone + "socket closed)"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "recvmsg:Connection reset by peer"),
       gone + "connection reset by peer)"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE,
                    "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:5: Failed to connect to "
                    "remote host: Connection refused"),
       gone + "connection refused)"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "CANCELLED"), gone + "CANCELLED)"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "Received RST_STREAM with error code 8"),
       gone + "received RST_STREAM with error code 8)"},
      {grpc::Status(grpc::StatusCode::CANCELLED, ""), gone + "CANCELLED)"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), gone + "UNAVAILABLE)"},
      // The peer's own answers.
      {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), std::nullopt},
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token"), std::nullopt},
      {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base"), std::nullopt},
      {grpc::Status(grpc::StatusCode::INTERNAL, "cannot decode"), std::nullopt},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The status first becomes the client's own error type, as after a real call, and that error
    // is what gets judged.
    EXPECT_EQ(handshake_connection_lost(error::status_to_grpc_error(c.status), "tcp://127.0.0.1:5"), c.description)
        << c.status.error_message();
  }
  // A protocol error means that the peer did answer. A connect failure already has its description
  // and must not be wrapped in a second one.
  EXPECT_FALSE(handshake_connection_lost(error::ProtocolError::handshake_failed("no env_contract in response"),
                                         "tcp://127.0.0.1:5"));
  EXPECT_FALSE(handshake_connection_lost(error::TransportError::connect_failed("failed to connect to x (y)"),
                                         "tcp://127.0.0.1:5"));
}

// An address, and why no connection can be made to it (none: it is usable).
struct UnusableCase {
  std::string address;
  std::optional<std::string> reason;
};

// Every address here has to parse, because these are the cases the parser lets through.
// unusable_target then judges the target without connecting, and the whole message is compared,
// including the display form of the address.
void expect_unusable(const std::vector<UnusableCase>& cases) {
  for (const auto& c : cases) {
    auto target = helpers::address::parse_env_connect_target(c.address);
    ASSERT_TRUE(target) << c.address;
    auto unusable = unusable_target(*target, target->display);
    if (!c.reason) {
      EXPECT_FALSE(unusable) << c.address << ": " << unusable.value_or("");
      continue;
    }
    EXPECT_EQ(unusable, "failed to connect to " + target->display + " (" + *c.reason + ")") << c.address;
  }
}

TEST(UnusableTarget, IsWhatGrpcCouldNeverConnectTo) {
  using Case = UnusableCase;
  // Linux gives a socket path 108 bytes including the closing NUL, so 107 is the most that fits.
  // "/tmp/" is 5 bytes, which with 102 more makes exactly 107; one further "x" makes 108 and is
  // refused.
  const std::string too_long = "/tmp/" + std::string(120, 'x') + ".sock";
  const std::string longest = "/tmp/" + std::string(102, 'x');  // 107 bytes: still fits
  // The bracketed hosts fail for an unclosed bracket, text between the bracket and the port, an
  // IPv4 address in brackets, and nothing in them. A name that merely fails to resolve counts as
  // usable, since that can only be known by trying.
  const std::vector<Case> cases = {
      {"tcp://[::1", "unparseable host:port"},
      {"http://[::1", "unparseable host:port"},
      {"[::1]x:5", "unparseable host:port"},
      {"tcp://[1.2.3.4]:5", "unparseable host:port"},
      {"tcp://[]:5", "unparseable host:port"},
      {"unix://" + too_long, "path must be shorter than SUN_LEN"},
      {"unix://" + longest + "x", "path must be shorter than SUN_LEN"},  // 108 bytes
      {"tcp://[::1]:5", std::nullopt},
      {"tcp://127.0.0.1:5", std::nullopt},
      {"localhost:5", std::nullopt},
      {"tcp://host:1:2", std::nullopt},  // a name gRPC resolves, and fails to
      {"http://127.0.0.1:5", std::nullopt},
      {"unix://" + longest, std::nullopt},
  };
  expect_unusable(cases);
}

TEST(UnusableTarget, IsAZoneNamingNoInterfaceOrALinkLocalAddressWithoutOne) {
  using Case = UnusableCase;
  // The loopback interface's index is looked up instead of assumed, so the cases hold on whatever
  // machine runs them.
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  const std::string link_local = "a link-local address needs a zone naming its interface";
  // 4294967296 is 2^32 and 18446744073709551617 is 2^64 + 1. Stored in 32 or 64 bits they would
  // wrap to 0 and 1, and the second could then pass for a real interface, so the message must
  // repeat the number as written. Leading zeros are accepted in an index that exists.
  const std::vector<Case> cases = {
      // Numbers gRPC cannot read as an index, and so looks up as names.
      {"tcp://[::1%4294967296]:5", "no network interface has index 4294967296"},
      {"tcp://[::1%18446744073709551617]:5", "no network interface has index 18446744073709551617"},
      {"tcp://[fe80::1%4294967296]:5", "no network interface has index 4294967296"},
      // Names no interface has, shown as an address is.
      {"tcp://[::1%+1]:5", "no network interface is named +1"},
      {"tcp://[::1%no-such-interface]:5", "no network interface is named no-such-interface"},
      {"tcp://[fe80::1%nosuchif]:5", "no network interface is named nosuchif"},
      {"tcp://[::1%a b]:5", R"(no network interface is named "a b")"},
      {"tcp://[::1%\u2028]:5", R"(no network interface is named "\u{2028}")"},
      {"tcp://[::1%\u202E]:5", R"(no network interface is named "\u{202e}")"},
      // Indexes no interface has.
      {"tcp://[::1%4294967295]:5", "no network interface has index 4294967295"},
      {"tcp://[::1%0]:5", "no network interface has index 0"},
      {"tcp://[fe80::1%4294967295]:5", "no network interface has index 4294967295"},
      // A link-local address on no link.
      {"tcp://[fe80::1]:5", link_local},
      {"http://[fe80::1]:5", link_local},
      {"[febf:ffff::1]:5", link_local},
      {"tcp://fe80::1:5", link_local},  // the whole text the host, for gRPC
      // Zones naming an interface, and addresses that need none.
      {"tcp://[fe80::1%lo]:5", std::nullopt},
      {"tcp://[fe80::1%" + lo + "]:5", std::nullopt},
      {"tcp://[::1%" + lo + "]:5", std::nullopt},
      {"tcp://[::1%00" + lo + "]:5", std::nullopt},
      {"tcp://[fec0::1]:5", std::nullopt},
      {"tcp://[::ffff:169.254.0.1]:5", std::nullopt},
      {"tcp://::1:5", std::nullopt},
  };
  expect_unusable(cases);
}

// A zone is an interface's whole name or index: bytes after a NUL are part
// of it, and name no interface.
TEST(UnusableTarget, IsAZoneHoldingANulNamingTheZoneWhole) {
  using namespace std::string_literals;
  using Case = UnusableCase;
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  // The `s` suffix keeps the length of the literal; without it a string would end at the first NUL
  // and the case would test a shorter address. The zone is quoted and the NUL shown as \0, so the
  // message names all of it.
  const std::vector<Case> cases = {
      {"tcp://[::%"s + lo + "\0]:5"s, R"(no network interface is named ")" + lo + R"(\0")"},
      {"tcp://[::%9\0x]:5"s, R"(no network interface is named "9\0x")"},
      {"tcp://[::%99\0]:5"s, R"(no network interface is named "99\0")"},
      {"tcp://[::1%lo\0]:5"s, R"(no network interface is named "lo\0")"},
      {"http://[fe80::1%lo\0x]:5"s, R"(no network interface is named "lo\0x")"},
      {"tcp://[::1%"s + lo + "\x1b[31m]:5", R"(no network interface is named ")" + lo + R"(\u{1b}[31m")"},
      // A control byte outside the zone leaves the host unparseable.
      {"tcp://[::\0%lo]:5"s, "unparseable host:port"},
      {"tcp://[::%lo]:5\0"s, std::nullopt},  // never reaches here: the port is refused first
  };
  // The last address does not parse, and expect_unusable asserts that each one does, so it is left
  // out here and checked on its own below.
  expect_unusable(std::vector<Case>(cases.begin(), cases.end() - 1));
  EXPECT_FALSE(helpers::address::parse_env_connect_target(cases.back().address));
}

// The kernel reads "lo:0" as the interface lo: a zone naming an interface
// only in part names none, for a client as for a server.
TEST(UnusableTarget, IsAZoneNamingAnInterfaceOnlyInPart) {
  using Case = UnusableCase;
  // A zone of printable ASCII is shown bare. The others are put in quotes, where the ESC byte is
  // escaped while U+00A0 and U+3000 appear as they are.
  const std::vector<Case> cases = {
      {"tcp://[::%lo:0]:5", "no network interface is named lo:0"},
      {"tcp://[::%lo:junk]:5", "no network interface is named lo:junk"},
      {"tcp://[::%lo:\x1b[31mX]:5", R"(no network interface is named "lo:\u{1b}[31mX")"},
      {"tcp://[::1%lo:\u00a0]:5", "no network interface is named \"lo:\u00a0\""},
      {"http://[fe80::1%lo:07\u3000]:5", "no network interface is named \"lo:07\u3000\""},
  };
  expect_unusable(cases);
}

// The file a Unix socket bound at `path` made: a channel to it is seen by the
// connection it makes, whatever answers after.
class UnixAcceptor {
 public:
  explicit UnixAcceptor(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    // The address was zeroed and at most one byte less than the field is copied, so the path
    // always ends in a NUL.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~UnixAcceptor() { ::close(fd_); }
  UnixAcceptor(const UnixAcceptor&) = delete;
  UnixAcceptor& operator=(const UnixAcceptor&) = delete;
  bool connected_within(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    // A listening socket becomes readable when a connection waits in its queue, so no accept is
    // needed. poll gives 0 on a timeout and -1 on an error, and neither counts as connected.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

 private:
  int fd_;
};

TEST(ChannelTarget, ReachesTheSocketFileWhateverItsPathHolds) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvex-paths-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The names hold characters with a meaning in a URI. "a%20b.sock" must not be decoded to "a
  // b.sock", and "?" or "#" must not cut the path short; either would lead the channel to another
  // file.
  const std::vector<std::string> names = {
      "plain.sock", "a b.sock",   "a%20b.sock", "a%b.sock",   "100%.sock", "a?b.sock",  "a#b.sock",
      "?#%.sock",   "a:b@c.sock", "a;b=c.sock", "\xc3\xa9.sock", "a[b].sock", "a+b&c.sock", "tab\t.sock",
  };
  for (const auto& name : names) {
    const std::string path = (dir / name).string();
    // The path already starts with a slash, so the three spellings begin with one, two and four.
    // The kernel treats them as the same file, and the channel has to reach it through each.
    for (const std::string& written : {path, "/" + path, "///" + path}) {
      // Closing a Unix socket leaves its file behind, and bind fails on a path that exists, so the
      // file from the previous spelling has to go first.
      std::filesystem::remove(path);
      UnixAcceptor acceptor(written);
      auto target = helpers::address::parse_env_connect_target("unix://" + written);
      ASSERT_TRUE(target) << written;
      // Creating a channel connects nothing; asking for its state with try_to_connect set is what
      // starts the attempt. No call is made, as the acceptor would never answer one.
      auto channel = create_env_channel(*target);
      (void)channel->GetState(/*try_to_connect=*/true);
      EXPECT_TRUE(acceptor.connected_within(std::chrono::seconds(10))) << written;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(UnusableTarget, IsAHostGrpcWouldReadAsSomethingElseOrPrintAbout) {
  using namespace std::string_literals;
  struct Case {
    std::string address;
    bool usable;
  };
  // Refused are hosts with control bytes, with a percent sign outside a bracketed zone, with stray
  // brackets, or with a zone left empty. A plain space is accepted although a tab is not. "Usable"
  // says only that gRPC takes the text as a host, not that anything answers there.
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1\0x:5"s, false},
      {"127.0.0.1\0:5"s, false},
      {"tcp://local\x01host:5", false},
      {"http://a\tb:5", false},
      {"tcp://a\x7f:5", false},
      {"ipv4:[::1]:5", false},
      {"ipv6:]:5:6", false},
      {"tcp://a]:5", false},
      {"tcp://a%41:5", false},
      {"tcp://::1%lo:5", false},
      {"tcp://[::1%]:5", false},
      {"tcp://[abc:def]:5", false},
      {"tcp://[::1]]:5", false},
      {"tcp://[::1%lo]:5", true},
      {"tcp://[::1%1]:5", true},
      {"tcp://[::ffff:127.0.0.1]:5", true},
      {"ipv4:ab:5", true},  // the host "ipv4:ab", a name that resolves to nothing
      {"unix:5", true},     // the host "unix"
      {"tcp://a b:5", true},
  };
  for (const auto& c : cases) {
    auto target = helpers::address::parse_env_connect_target(c.address);
    ASSERT_TRUE(target) << c.address;
    auto unusable = unusable_target(*target, target->display);
    if (c.usable) {
      EXPECT_FALSE(unusable) << c.address << ": " << unusable.value_or("");
    } else {
      EXPECT_EQ(unusable, "failed to connect to " + target->display + " (unparseable host:port)") << c.address;
    }
  }
}

TEST(Connect, AnUnusableTargetFailsAtOnceAndIsNotTriedAgain) {
  AsyncRunner rt;
  const std::string expected = "transport error: failed to connect: failed to connect to tcp://[::1 (unparseable host:port)";
  // The plain connect is tried first to fix the message; the patient one must then give the same
  // text instead of retrying.
  auto once = rt.run([&]() { return EnvClient::connect_with_token("tcp://[::1", ""); });
  ASSERT_FALSE(once);
  EXPECT_EQ(to_string(once.error()), expected);
  ConnectAttempts attempts;
  const auto started = std::chrono::steady_clock::now();
  auto patient = rt.run([&]() {
    return korvex_test::with_timeout(EnvClient::connect_patiently("tcp://[::1", "", attempts), std::chrono::seconds(5));
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(patient.has_value()) << "still trying after 5 s";
  ASSERT_FALSE(*patient);
  EXPECT_EQ(to_string(patient->error()), expected);
  // The target was refused before any attempt, so there is no failure to count.
  EXPECT_EQ(attempts.failures(), 0u);
}

TEST(Connect, UnusableTargetsFailAtOnceWithOrWithoutAWaitNamingTheAddressEscaped) {
  struct Case {
    std::string address;
    std::string description;
  };
  const std::string too_long = "/tmp/" + std::string(103, 'x');  // 108 bytes
  // When an address holds a character that must be escaped, the whole address is put in quotes,
  // and so is the zone inside the reason. Addresses without one are shown bare. The path is 5 +
  // 103 = 108 bytes, one more than fits.
  const std::vector<Case> cases = {
      {"tcp://[::1%4294967296]:5", "tcp://[::1%4294967296]:5 (no network interface has index 4294967296)"},
      {"tcp://[::1%nosuchif]:5", "tcp://[::1%nosuchif]:5 (no network interface is named nosuchif)"},
      {"tcp://[::1%\u200B]:5", R"("tcp://[::1%\u{200b}]:5" (no network interface is named "\u{200b}"))"},
      {"tcp://[fe80::1]:5", "tcp://[fe80::1]:5 (a link-local address needs a zone naming its interface)"},
      {"tcp://127.0.\x01.1:7999", R"("tcp://127.0.\u{1}.1:7999" (unparseable host:port))"},
      {"unix://" + too_long, "unix://" + too_long + " (path must be shorter than SUN_LEN)"},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    const std::string expected = "transport error: failed to connect: failed to connect to " + c.description;
    // One wait equals the connect timeout and the other is far longer. Neither may be waited out,
    // so both have to end within 2 s.
    for (auto wait : {std::chrono::milliseconds(10'000), std::chrono::milliseconds(60'000)}) {
      const auto started = std::chrono::steady_clock::now();
      auto once = rt.run([&]() { return EnvClient::connect_with_token(c.address, "", wait); });
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.address;
      ASSERT_FALSE(once) << c.address;
      EXPECT_EQ(to_string(once.error()), expected);
    }
    ConnectAttempts attempts;
    const auto started = std::chrono::steady_clock::now();
    auto patient = rt.run([&]() {
      return korvex_test::with_timeout(EnvClient::connect_patiently(c.address, "", attempts), std::chrono::seconds(5));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.address;
    ASSERT_TRUE(patient.has_value()) << c.address << ": still trying after 5 s";
    ASSERT_FALSE(*patient) << c.address;
    EXPECT_EQ(to_string(patient->error()), expected);
    EXPECT_EQ(attempts.failures(), 0u) << c.address;
  }
}

TEST(RetryAfterHandshakeFailure, PausesAndRecordsOnlyWhenTheEndpointWentAway) {
  struct Case {
    error::Error failure;
    std::optional<std::string> recorded;
  };
  // Only the first two failures mean that the endpoint went away. An unimplemented call and a
  // response without a contract are answers from a living peer, and another attempt would meet the
  // same one.
  const std::vector<Case> cases = {
      {error::Cancelled{"CANCELLED"},
       "failed to connect to tcp://127.0.0.1:5 (the endpoint went away during the handshake: CANCELLED)"},
      {error::TransportError::unavailable("Socket closed"),
       "failed to connect to tcp://127.0.0.1:5 (the endpoint went away during the handshake: socket closed)"},
      {error::TransportError::status(grpc::StatusCode::UNIMPLEMENTED, ""), std::nullopt},
      {error::ProtocolError::handshake_failed("no env_contract in response"), std::nullopt},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    ConnectAttempts attempts;
    const auto started = std::chrono::steady_clock::now();
    // The pause is taken inside the call, so by the time it returns true the failure is recorded
    // and the caller can connect again without waiting.
    const bool again = rt.run([&]() { return retry_after_handshake_failure(attempts, c.failure, "tcp://127.0.0.1:5"); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(again, c.recorded.has_value()) << to_string(c.failure);
    EXPECT_EQ(attempts.failures(), c.recorded ? 1u : 0u) << to_string(c.failure);
    if (c.recorded) {
      // The first pause: 100 ms, spread by a fifth.
      EXPECT_GE(took, std::chrono::milliseconds(80));
      ASSERT_TRUE(attempts.last_failure());
      EXPECT_EQ(to_string(*attempts.last_failure()), "transport error: failed to connect: " + *c.recorded);
    }
  }
}

TEST(Connect, MissingUnixSocketFailsToConnect) {
  AsyncRunner rt;
  auto client = rt.run([&]() { return EnvClient::connect_with_token("unix:///nonexistent/korvex/env.sock", ""); });
  ASSERT_FALSE(client);
  // Only the prefix is compared here; the reason for a missing socket file is checked in full with
  // the refused connects above.
  EXPECT_TRUE(to_string(client.error()).starts_with("transport error: failed to connect: ")) << to_string(client.error());
}

TEST(Connect, RefusedAddressesKeepTheParserText) {
  struct Case {
    std::string address;
    std::string display;
  };
  // These fail in the parser, so they read "invalid address" and not "failed to connect", and the
  // parser's wording has to reach the caller unchanged. "host" is taken as a TCP endpoint and
  // refused for its missing port.
  const std::vector<Case> cases = {
      {"", "transport error: invalid address: empty address"},
      {"https://host:1", "transport error: invalid address: https:// is reserved for control-plane URLs, not session links"},
      {"ftp://host:1", "transport error: invalid address: unsupported address scheme 'ftp'"},
      {"host", "transport error: invalid address: missing port in tcp session endpoint 'host'"},
      {"unix://", "transport error: invalid address: unix socket path cannot be empty"},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    auto client = rt.run([&]() { return EnvClient::connect_with_token(c.address, ""); });
    ASSERT_FALSE(client) << c.address;
    EXPECT_EQ(to_string(client.error()), c.display);
  }
}

}  // namespace
}  // namespace korvex_grpc::env::client
