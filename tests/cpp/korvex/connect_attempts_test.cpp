#include "korvex/connect_attempts.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(attempts.failures(), 2u);
}

}  // namespace
