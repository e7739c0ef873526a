/*
 * Tables the errors an environment client can return against the retry verdict each one gets.
 */
#include "korvex_runtime/model/local_env.hpp"

#include <gtest/gtest.h>

namespace korvex_runtime::model {
namespace {

namespace gerr = korvex_grpc::error;

TEST(EnvErrorRecoverable, DeadlinesTimeoutsAndUnavailableMayBeRetried) {
  struct Case {
    gerr::Error error;
    bool recoverable;
  };
  // The verdict looks at the code inside an error, not just its kind. Two transport statuses
  // differ, with DEADLINE_EXCEEDED retried and INTERNAL not, and so do two environment codes, Busy
  // and Crashed. A closed connection is final although an unavailable one is not.
  const Case cases[] = {
      {gerr::Error(gerr::TransportError::status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")), true},
      {gerr::Error(gerr::TransportError::status(grpc::StatusCode::INTERNAL, "x")), false},
      {gerr::Error(gerr::TransportError::unavailable("gone")), true},
      {gerr::Error(gerr::TransportError::connection_closed()), false},
      {gerr::Error(gerr::Timeout{korvex_base::Duration::from_secs(1)}), true},
      {gerr::Error(gerr::EnvError::make(gerr::EnvErrorCode::Busy, "b")), true},
      {gerr::Error(gerr::EnvError::make(gerr::EnvErrorCode::Crashed, "c")), false},
      {gerr::Error(gerr::ProtocolError::decode("d")), false},
      {gerr::Error(gerr::Cancelled{"c"}), false},
      {gerr::Error(gerr::ClientError::NotHandshaked), false},
  };
  for (const auto& c : cases) EXPECT_EQ(env_error_recoverable(c.error), c.recoverable) << gerr::to_string(c.error);
}

}  // namespace
}  // namespace korvex_runtime::model
