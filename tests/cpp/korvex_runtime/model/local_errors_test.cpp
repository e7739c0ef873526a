/*
 * Checks the conversions between endpoint errors and the runtime's own errors. On the way in,
 * model_rpc wraps a model failure and settles whether it is recoverable. On the way out, run_error
 * turns the runtime error that ended a run into the endpoint error its caller sees, keeping the
 * kind where there is a matching one.
 */
#include "korvex_runtime/model/local_errors.hpp"

#include <gtest/gtest.h>

namespace korvex_runtime::model {
namespace {

namespace kerr = korvex::error;
namespace gerr = korvex_grpc::error;
using korvex_base::Duration;

TEST(ModelRpc, RecoverabilityFollowsTheEndpointErrorKind) {
  struct Case {
    kerr::Error error;
    bool recoverable;
  };
  // Connection and timeout errors are recoverable by kind, while a model error brings its own
  // flag: the two model rows differ in nothing else.
  const Case cases[] = {
      {kerr::Error::connection("down"), true},
      {kerr::Error::timeout(Duration::from_secs(1)), true},
      {kerr::Error::model({"m", true}), true},
      {kerr::Error::model({"m", false}), false},
      {kerr::Error::environment({kerr::ErrorCode::Busy, "e", true}), true},
      {kerr::Error::address("a"), false},
      {kerr::Error::server("s"), false},
      {kerr::Error::internal("i"), false},
  };
  for (const auto& c : cases) {
    auto rpc = model_rpc(c.error);
    EXPECT_EQ(rpc.is_recoverable(), c.recoverable) << kerr::to_string(c.error);
    const auto* m = rpc.get_if<RuntimeError::ModelRpc>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->endpoint, "local-model");
  }
}

TEST(RunError, ModelFailuresComeBackUnchanged) {
  const auto original = kerr::Error::model({"predict returned 3 actions for 2 lanes", false});
  // Whole errors are compared, so wrapping and unwrapping may not add text or change the flag.
  EXPECT_EQ(run_error(model_rpc(original)), original);
}

TEST(RunError, TimeoutKeepsItsDurationAndOthersBecomeInternal) {
  // Of all these arguments, the duration is what the converted error carries.
  auto timeout = RuntimeError::operation_timeout("r", "c", kEnvStep, 3, Duration::from_secs(300));
  EXPECT_EQ(run_error(timeout), kerr::Error::timeout(Duration::from_secs(300)));
  auto cancelled = RuntimeError::route_cancelled("r", 4, "interrupted by the host (signal)");
  auto converted = run_error(cancelled);
  EXPECT_EQ(converted.kind(), kerr::Error::Kind::Internal);
  EXPECT_NE(converted.message().find("interrupted by the host (signal)"), std::string::npos);
}

TEST(RunError, EnvironmentFailuresKeepTheDriversText) {
  auto env = RuntimeError::env_rpc_with_recoverability(
      kEnvStep, 0, true, gerr::Error(gerr::EnvError::make(gerr::EnvErrorCode::Busy, "busy now")));
  auto converted = run_error(env);
  ASSERT_EQ(converted.kind(), kerr::Error::Kind::Environment);
  EXPECT_EQ(converted.environment()->code, kerr::ErrorCode::Busy);
  EXPECT_TRUE(converted.environment()->is_recoverable);
  // The message is the full text of the runtime error, not the bare "busy now".
  EXPECT_EQ(converted.environment()->message, to_string(env));

  // A closed transport changes kind: it becomes a connection error instead of an environment one.
  auto closed = RuntimeError::env_rpc_with_recoverability(kEnvStep, 0, false,
                                                           gerr::Error(gerr::TransportError::connection_closed()));
  auto connection = run_error(closed);
  EXPECT_EQ(connection, kerr::Error::connection(to_string(closed)));

  // A decode failure brings no environment code, so Internal is filled in.
  auto protocol = RuntimeError::env_rpc_with_recoverability(kEnvStep, 0, false,
                                                             gerr::Error(gerr::ProtocolError::decode("bad")));
  auto internal = run_error(protocol);
  ASSERT_EQ(internal.kind(), kerr::Error::Kind::Environment);
  EXPECT_EQ(internal.environment()->code, kerr::ErrorCode::Internal);
}

}  // namespace
}  // namespace korvex_runtime::model
