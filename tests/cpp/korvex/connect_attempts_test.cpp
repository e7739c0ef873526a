/*
 * Checks how connection trouble is turned into korvex errors. Attempts recorded as plain strings
 * yield the newest one as a Connection error, and a typed handshake failure plus an address is
 * mapped to a kind and a message. Both paths are judged by the kind and the exact text.
 */
#include "korvex/connect_attempts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvex::ConnectAttempts;
using korvex::error::Error;

TEST(LastConnectFailure, IsNoneUntilAnAttemptFailed) {
  ConnectAttempts attempts;
  EXPECT_FALSE(korvex::last_connect_failure(attempts));
}

TEST(LastConnectFailure, IsTheLastAttemptsFailureAsAConnectionError) {
  ConnectAttempts attempts;
  attempts.failed("failed to connect to unix:///run/env.sock (no such file or directory)");
  attempts.failed("failed to connect to unix:///run/env.sock (connection refused)");
  auto last = korvex::last_connect_failure(attempts);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind(), Error::Kind::Connection);
  EXPECT_EQ(last->message(), "failed to connect to unix:///run/env.sock (connection refused)");
  // Reading the last failure consumes nothing: both attempts are still counted afterwards.
  EXPECT_EQ(attempts.failures(), 2u);
}

// Cancelled and unavailable failures get the address and a reason, with the long gRPC text cut to
// its final "connection refused" in lower case. Another status keeps its own text without the
// address, and a protocol error turns Internal.
TEST(ConnectHandshakeError, NamesTheAddressWhenTheEndpointWentAwayAndKeepsEveryOtherFailure) {
  namespace te = korvex_grpc::error;
  struct Case {
    te::Error failure;
    Error::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {te::Cancelled{"CANCELLED"}, Error::Kind::Connection,
       "failed to connect to unix:///run/env.sock (the endpoint went away during the handshake: CANCELLED)"},
      {te::TransportError::unavailable("failed to connect to all addresses; last error: UNKNOWN: unix:/run/env.sock: "
                                       "Connection refused"),
       Error::Kind::Connection,
       "failed to connect to unix:///run/env.sock (the endpoint went away during the handshake: connection refused)"},
      {te::TransportError::status(grpc::StatusCode::UNIMPLEMENTED, "unknown service"), Error::Kind::Connection,
       "Unimplemented: unknown service"},
      {te::ProtocolError::handshake_failed("no env_contract in response"), Error::Kind::Internal,
       "handshake failed: no env_contract in response"},
  };
  for (const auto& c : cases) {
    auto e = korvex::connect_handshake_error(c.failure, "unix:///run/env.sock");
    // Several rows share a kind, so the message is streamed to tell which row failed.
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

}  // namespace
