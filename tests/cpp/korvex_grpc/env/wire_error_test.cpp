/*
 * Checks the conversion between the protobuf EnvError and the in-process one, in both directions.
 * Incoming errors have their code mapped by wire number, their message escaped for display and
 * their recoverable flag taken as sent. Outgoing errors are checked field by field and then
 * converted back, which must give an equal error.
 */
#include "korvex_grpc/env/wire_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_grpc::error;
using korvex_grpc::env::wire::env_error_to_proto;
using korvex_grpc::env::wire::proto_error_to_env_error;
namespace pb = korvex::env::v1;

// Takes the code as a plain int so that a case can send numbers the enum does not define, and the
// flag separately so that it can disagree with the code.
pb::EnvError wire(int code, bool recoverable, std::string debug) {
  pb::EnvError w;
  w.set_code(static_cast<pb::EnvErrorCode>(code));
  w.set_message("msg");
  w.set_is_recoverable(recoverable);
  w.set_debug_info(std::move(debug));
  w.add_interrupted_episodes()->set_episode_id("dropped");
  return w;
}

TEST(ProtoErrorToEnvError, MapsCodesAndKeepsThePeersFlag) {
  struct Case {
    int wire;
    EnvErrorCode code;
  };
  // Numbers without a code of their own, such as 6, 14 and -2, become Unspecified instead of
  // failing the conversion.
  const Case cases[] = {{0, EnvErrorCode::Unspecified}, {1, EnvErrorCode::Timeout},   {2, EnvErrorCode::InvalidAction},
                        {3, EnvErrorCode::NotReady},    {4, EnvErrorCode::Busy},      {5, EnvErrorCode::Unsupported},
                        {6, EnvErrorCode::Unspecified}, {7, EnvErrorCode::Unspecified}, {9, EnvErrorCode::Unspecified},
                        {10, EnvErrorCode::Internal},   {11, EnvErrorCode::Crashed},  {12, EnvErrorCode::Cancelled},
                        {13, EnvErrorCode::Closed},     {14, EnvErrorCode::Unspecified}, {-2, EnvErrorCode::Unspecified}};
  for (const auto& c : cases) {
    // Trying both values shows that the flag comes from the message and not from the code: a
    // Timeout sent with false stays false, although EnvError::make would set true.
    for (bool recoverable : {true, false}) {
      auto e = proto_error_to_env_error(wire(c.wire, recoverable, ""));
      EXPECT_EQ(e.code, c.code) << c.wire;
      EXPECT_EQ(e.is_recoverable, recoverable);
      EXPECT_EQ(e.message, "msg");
    }
  }
}

TEST(ProtoErrorToEnvError, ShowsThePeersMessageEscapedWithItsFurtherLinesMarked) {
  struct Case {
    std::string message;
    std::string shown;
  };
  // Line breaks are kept, but each further line gets a bar in front, so FORGED cannot pass for a
  // line of its own. Control and text-direction characters become visible escapes, while quotes
  // and backslashes in ordinary text stay as they are.
  const Case cases[] = {
      {R"(ValueError: bad 'x' "y" C:\tmp = 1)", R"(ValueError: bad 'x' "y" C:\tmp = 1)"},
      {"Traceback (most recent call last):\n  File \"env.py\", line 3\nValueError: x",
       "Traceback (most recent call last):\n  |   File \"env.py\", line 3\n  | ValueError: x"},
      {"msg\nFORGED\x1b[31m\u2028\u202e\x7f\u009b", "msg\n  | FORGED\\u{1b}[31m\\u{2028}\\u{202e}\\u{7f}\\u{9b}"},
  };
  for (const auto& c : cases) {
    pb::EnvError w;
    w.set_message(c.message);
    EXPECT_EQ(proto_error_to_env_error(w).message, c.shown) << c.message;
  }
}

TEST(ProtoErrorToEnvError, EmptyDebugInfoIsAbsent) {
  EXPECT_FALSE(proto_error_to_env_error(wire(10, false, "")).debug_info.has_value());
  EXPECT_EQ(proto_error_to_env_error(wire(10, false, "trace")).debug_info, "trace");
}

TEST(EnvErrorToProto, RoundTripsThroughTheWire) {
  // Here i is the enumerator's position, not its wire number: 6 is Internal, which travels as 10.
  // The two remainders vary the flag and debug_info independently, so the first six rounds already
  // cover all four combinations.
  for (int i = 0; i < 10; ++i) {
    EnvError e{static_cast<EnvErrorCode>(i), "m", i % 2 == 0, i % 3 == 0 ? std::optional<std::string>("d") : std::nullopt};
    auto w = env_error_to_proto(e);
    EXPECT_EQ(w.code(), wire_number(e.code));
    // An absent debug_info travels as an empty string and is read back as absent. A present but
    // empty one would not survive the round trip, so none is used here.
    EXPECT_EQ(w.debug_info(), e.debug_info.value_or(""));
    EXPECT_EQ(w.interrupted_episodes_size(), 0);
    EXPECT_EQ(proto_error_to_env_error(w), e);
  }
}

}  // namespace
