/*
 * Pins the wording, the recoverable flag and the wrapped source of RuntimeError. Each error is
 * built through a named factory, then read back as text through to_string and fmt, as a flag
 * through is_recoverable, or as a typed variant through get_if. The text checks compare whole
 * strings, so a changed word or separator in the error formatting breaks them. The source checks
 * depend on order, because take moves the wrapped error out of the variant it is called on.
 */
#include "korvex_runtime/error.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvex_runtime {
namespace {

using korvex_base::Duration;

// Tail that env_rpc errors carry whatever their source is: the timeout case below expects it just
// as the closed connection does. It starts with its own full stop and space, so it is joined
// directly to the source text.
constexpr const char* kEnvRpcHint =
    ". If the source is 'transport error: connection closed', the environment server exited, crashed, or received "
    "SIGTERM before replying; inspect the environment container logs immediately before the runtime error timestamp";

// Pairs a built error with its complete display text, with no partial matching.
struct TextCase {
  RuntimeError error;
  std::string expected;
};

TEST(RuntimeErrorText, EveryVariantDisplaysItsFixedText) {
  // The two env_rpc rows differ in their recoverable flag, yet neither text mentions it; the flag
  // is visible only through is_recoverable. Steps are printed as signed numbers, so -3 has to come
  // out with its sign.
  const TextCase cases[] = {
      {RuntimeError::invalid_spec("runtime num_envs must be greater than zero"),
       "invalid runtime session spec: runtime num_envs must be greater than zero"},
      {RuntimeError::operation_timeout("e1", "local-env", kEnvReset, 0, Duration::from_secs(300)),
       "env.reset timed out on route e1 component local-env at runtime step 0 after 300s"},
      {RuntimeError::route_cancelled("e1", -3, "interrupted by the host (signal)"),
       "route e1 cancelled at runtime step -3: interrupted by the host (signal)"},
      {RuntimeError::env_rpc_with_recoverability(kEnvStep, 0, true,
                                                 korvex_grpc::error::TransportError::connection_closed()),
       std::string("environment env.step failed at runtime step 0: transport error: connection closed") +
           kEnvRpcHint},
      {RuntimeError::env_rpc_with_recoverability(kEnvReset, 12, false, korvex_grpc::error::Timeout{Duration::from_millis(250)}),
       std::string("environment env.reset failed at runtime step 12: timeout after 250ms") + kEnvRpcHint},
      {RuntimeError::model_rpc_with_recoverability("local-model", false, korvex::error::Error::server("boom")),
       "model endpoint local-model request failed: server error: boom"},
      {RuntimeError::route_identity("local-model", "e1:step_observation:000007"),
       "model endpoint local-model returned mismatched route identity for request e1:step_observation:000007"},
      {RuntimeError::protocol("1 of 2 grouped predicts answered"), "protocol error: 1 of 2 grouped predicts answered"},
      {RuntimeError::hook(HookError{"no frame"}), "runtime hook failed: no frame"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.expected);
    // The fmt formatter and to_string are separate entry points and must not drift apart.
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
  }
  // The message is passed as an argument and not as the format string, so braces inside it must
  // survive untouched.
  EXPECT_EQ(fmt::format("{}", HookError{"as is: {}"}), "as is: {}");
}

// A timeout and the short form in which it must appear at the end of the message.
struct DurationCase {
  Duration timeout;
  const char* written;
};

TEST(RuntimeErrorText, TimeoutsUseTheCompactDurationFormEvenBeyondNanosecondRange) {
  // The largest unit that gives a whole part of at least one is chosen, and the rest becomes a
  // decimal fraction: 1500 ms is written 1.5s, while 250 ms stays 250ms. Zero falls through to the
  // smallest unit, 0ns.
  const DurationCase cases[] = {
      {Duration::from_secs(300), "300s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_micros(20), "20\u00b5s"},
      {Duration::from_nanos(7), "7ns"},
      {Duration::zero(), "0ns"},
      // Far more than 2^64 nanoseconds: written whole, never wrapped.
      {Duration::from_secs(40'000'000'000ULL), "40000000000s"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  // 40,000,000,000 s is 4e19 ns, above the 64-bit limit of about 1.84e19, so formatting through a
  // single 64-bit nanosecond count would print a wrong value. Duration::max has the same problem,
  // with 2^64 - 1 whole seconds plus 999999999 ns.
  for (const auto& c : cases) {
    auto e = RuntimeError::operation_timeout("r", "c", kModelPredict, 9, c.timeout);
    EXPECT_EQ(to_string(e), fmt::format("model.predict timed out on route r component c at runtime step 9 after {}",
                                        c.written));
  }
}

TEST(RuntimeErrorRecoverable, OnlyWrappedFailuresCarryTheirFlag) {
  // The same source is wrapped with both flag values, which shows that the caller's argument
  // decides and not the kind of the source error.
  EXPECT_TRUE(RuntimeError::env_rpc_with_recoverability(kEnvStep, 0, true, korvex_grpc::error::ClientError::NotConnected)
                  .is_recoverable());
  EXPECT_FALSE(RuntimeError::env_rpc_with_recoverability(kEnvStep, 0, false, korvex_grpc::error::ClientError::NotConnected)
                   .is_recoverable());
  EXPECT_TRUE(RuntimeError::model_rpc_with_recoverability("m", true, korvex::error::Error::internal("x")).is_recoverable());
  EXPECT_FALSE(RuntimeError::model_rpc_with_recoverability("m", false, korvex::error::Error::internal("x")).is_recoverable());
  // The remaining factories take no flag, and their errors always report false.
  EXPECT_FALSE(RuntimeError::operation_timeout("r", "c", kEnvStep, 1, Duration::from_secs(1)).is_recoverable());
  EXPECT_FALSE(RuntimeError::route_cancelled("r", 1, "why").is_recoverable());
  EXPECT_FALSE(RuntimeError::invalid_spec("x").is_recoverable());
  EXPECT_FALSE(RuntimeError::protocol("x").is_recoverable());
  EXPECT_FALSE(RuntimeError::route_identity("m", "r").is_recoverable());
  EXPECT_FALSE(RuntimeError::hook(HookError{"x"}).is_recoverable());
}

TEST(RuntimeErrorSource, GivesBackTheWrappedErrorUnchangedAndOnlyAsItsOwnType) {
  // The inner error is itself marked true, and its own code and message must survive the wrapping
  // for the equality check further down.
  auto endpoint_error = korvex::error::Error::environment(
      korvex::error::EnvironmentError{korvex::error::ErrorCode::Busy, "lane busy", true});
  auto e = RuntimeError::model_rpc_with_recoverability("local-model", true, endpoint_error);
  // The pointer refers into e, so the take calls below change e itself.
  auto* model = e.get_if<RuntimeError::ModelRpc>();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->message, korvex::error::to_string(endpoint_error));
  // Asking for the wrong type must be harmless: take returns nothing and leaves the source in
  // place, otherwise the correctly typed take below would find it empty.
  EXPECT_FALSE(model->source.is<korvex_grpc::error::Error>());
  EXPECT_FALSE(model->source.take<korvex_grpc::error::Error>().has_value());

  // The copy has to be made before the take, while e still holds its source.
  RuntimeError copy = e;  // copies keep their own source
  auto back = model->source.take<korvex::error::Error>();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, endpoint_error);
  // After a successful take the variant no longer holds the source, but the copy made earlier
  // does.
  EXPECT_FALSE(model->source.is<korvex::error::Error>());
  EXPECT_TRUE(copy.get_if<RuntimeError::ModelRpc>()->source.is<korvex::error::Error>());

  // Declared as the general Error type because the source is looked up by exactly that type, not
  // by the EnvError it was made from.
  korvex_grpc::error::Error transport = korvex_grpc::error::EnvError::make(korvex_grpc::error::EnvErrorCode::Crashed, "x");
  auto env = RuntimeError::env_rpc_with_recoverability(kEnvStep, 4, false, transport);
  // Unlike take, get only lends a pointer, so the source stays inside env.
  const auto* wrapped = env.get_if<RuntimeError::EnvRpc>()->source.get<korvex_grpc::error::Error>();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(*wrapped, transport);
  EXPECT_EQ(env.get_if<RuntimeError::EnvRpc>()->operation, kEnvStep);
}

}  // namespace
}  // namespace korvex_runtime
