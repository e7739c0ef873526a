/*
 * Pins down the endpoint error type: its display and diagnostic texts, how transport errors turn
 * into it, and how the result of an operation is joined with that of its close hook. Most tests
 * are tables whose rows pair an input with the exact text or code expected, so a change of wording
 * fails here first. The mapping from transport errors loses detail on purpose in places, since
 * several sources share one kind, and the tables record which ones.
 */
#include "korvex/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace korvex::error;
namespace te = korvex_grpc::error;
using korvex_base::Duration;

TEST(EndpointErrorText, EveryVariantHasItsDisplayText) {
  // Each text starts with a prefix for the variant, followed by the message. Durations pick their
  // own unit: 2500 ms reads 2.5s and 20 microseconds keep the microsecond sign.
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error::address("empty address"), "invalid address: empty address"},
      {Error::connection("connection closed"), "connection error: connection closed"},
      {Error::timeout(Duration::from_millis(2500)), "timeout after 2.5s"},
      {Error::timeout(Duration::from_micros(20)), "timeout after 20\u00b5s"},
      {Error::environment({ErrorCode::InvalidAction, "bad", true}), "environment error: [INVALID_ACTION] bad"},
      {Error::model({"predict failed", false}), "model error: predict failed"},
      {Error::server("address already in use"), "server error: address already in use"},
      {Error::internal("x"), "internal error: x"},
  };
  // The fmt formatter and to_string must agree, so each row is checked through both.
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(EndpointErrorText, CodesHaveUpperCaseDisplayNames) {
  // The position in this list is the numeric value of the code, from 0 to 8. The cast below relies
  // on that, so a code added in the middle of the enum has to be added at the same place here.
  const char* names[] = {"UNSPECIFIED", "TIMEOUT", "INVALID_ACTION", "NOT_READY", "BUSY",
                         "INTERNAL",    "CRASHED", "CANCELLED",      "CLOSED"};
  for (int i = 0; i < 9; ++i) {
    EnvironmentError e{static_cast<ErrorCode>(i), "m", false};
    EXPECT_EQ(to_string(e), fmt::format("[{}] m", names[i]));
  }
}

TEST(EndpointErrorText, DiagnosticTextNamesTheVariant) {
  // The diagnostic form names the variant and puts its strings in quotes, unlike the display form.
  // Nested errors are written out field by field, including the recoverable flag that the display
  // form leaves out.
  EXPECT_EQ(debug_string(Error::address("a")), R"(Address("a"))");
  EXPECT_EQ(debug_string(Error::timeout(Duration::from_secs(3))), "Timeout(3s)");
  EXPECT_EQ(debug_string(Error::environment({ErrorCode::Busy, "m", true})),
            R"(Environment(EnvironmentError { code: Busy, message: "m", is_recoverable: true }))");
  EXPECT_EQ(debug_string(Error::model({"m", false})), R"(Model(ModelError { message: "m", is_recoverable: false }))");
}

TEST(FromTransport, MapsEveryTransportErrorByTheTable) {
  struct Case {
    te::Error in;
    Error::Kind kind;
    const char* text;
  };
  // Kinds are grouped by what failed. A failed bind is a Server error but a failed connect is a
  // Connection error; cancellation and both client state errors also count as Connection, and
  // protocol errors become Internal. The model row shows that its code and debug text stay out of
  // the display text. The first row expects the Linux text and number for ECONNRESET.
  const Case cases[] = {
      {te::TransportError::io(std::error_code(ECONNRESET, std::system_category())), Error::Kind::Connection,
       "connection error: Connection reset by peer (os error 104)"},
      {te::TransportError::connection_closed(), Error::Kind::Connection, "connection error: connection closed"},
      {te::TransportError::bind_failed("in use"), Error::Kind::Server, "server error: in use"},
      {te::TransportError::connect_failed("refused"), Error::Kind::Connection, "connection error: refused"},
      {te::TransportError::invalid_address("invalid token"), Error::Kind::Address, "invalid address: invalid token"},
      {te::TransportError::message_too_large(300, 256), Error::Kind::Connection,
       "connection error: message too large: 300 > 256"},
      {te::TransportError::unavailable("down"), Error::Kind::Connection, "connection error: down"},
      {te::TransportError::status(grpc::StatusCode::NOT_FOUND, "m"), Error::Kind::Connection,
       "connection error: NotFound: m"},
      {te::ProtocolError::handshake_failed("no env_contract in response"), Error::Kind::Internal,
       "internal error: handshake failed: no env_contract in response"},
      {te::ProtocolError::unexpected_message("StepResponse", "Render"), Error::Kind::Internal,
       "internal error: unexpected message: expected StepResponse, got Render"},
      {te::EnvError::make(te::EnvErrorCode::InvalidAction, "bad"), Error::Kind::Environment,
       "environment error: [INVALID_ACTION] bad"},
      {te::ModelError{te::ModelErrorCode::Busy, "later", true, "dbg"}, Error::Kind::Model, "model error: later"},
      {te::Timeout{Duration::from_millis(2500)}, Error::Kind::Timeout, "timeout after 2.5s"},
      {te::Cancelled{"t"}, Error::Kind::Connection, "connection error: t"},
      {te::ClientError::NotConnected, Error::Kind::Connection, "connection error: not connected"},
      {te::ClientError::NotHandshaked, Error::Kind::Connection, "connection error: handshake not completed"},
  };
  for (const auto& c : cases) {
    Error e = from_transport(c.in);
    // The expected text is printed on failure because the kind alone would not tell which row
    // failed.
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(e), c.text);
  }
}

TEST(FromTransport, UnsupportedBecomesInternalAndKeepsItsFlag) {
  // ErrorCode has no counterpart for Unsupported, so it becomes Internal. The recoverable flag is
  // carried over and not derived again from the new code, so this INTERNAL error is still
  // recoverable.
  auto e = from_transport(te::EnvError::make(te::EnvErrorCode::Unsupported, "subset"));
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_TRUE(e.is_recoverable);
  EXPECT_EQ(to_string(e), "[INTERNAL] subset");
  // This list and the next are read by the same index. Ten codes map onto nine: entries 5
  // (Unsupported) and 6 (Internal) both give Internal.
  te::EnvErrorCode all[] = {te::EnvErrorCode::Unspecified, te::EnvErrorCode::Timeout, te::EnvErrorCode::InvalidAction,
                            te::EnvErrorCode::NotReady,    te::EnvErrorCode::Busy,    te::EnvErrorCode::Unsupported,
                            te::EnvErrorCode::Internal,    te::EnvErrorCode::Crashed, te::EnvErrorCode::Cancelled,
                            te::EnvErrorCode::Closed};
  ErrorCode expected[] = {ErrorCode::Unspecified, ErrorCode::Timeout, ErrorCode::InvalidAction, ErrorCode::NotReady,
                          ErrorCode::Busy,        ErrorCode::Internal, ErrorCode::Internal,     ErrorCode::Crashed,
                          ErrorCode::Cancelled,   ErrorCode::Closed};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(from_transport(all[i]), expected[i]);
}

TEST(FromTransport, LiftsWholeResults) {
  // A whole result can be converted at once: a value passes through untouched, and only the error
  // side is mapped. The second case covers void, which has no value to move.
  tl::expected<int, te::Error> ok = 7;
  EXPECT_EQ(*from_transport(std::move(ok)), 7);
  tl::expected<void, te::Error> bad = tl::unexpected(te::Error(te::ClientError::NotHandshaked));
  auto r = from_transport(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Connection);
}

TEST(JoinResults, CombinesAnOperationWithItsCloseHook) {
  using R = tl::expected<int, Error>;
  using C = tl::expected<void, Error>;
  // When both succeed, the operation's value is returned. When only one fails, its error comes
  // back unchanged and the label is not used, as the next two checks show.
  EXPECT_EQ(*join_results("closing env", R(1), C()), 1);
  EXPECT_EQ(to_string(join_results("closing env", R(tl::unexpected(Error::server("a"))), C()).error()),
            "server error: a");
  EXPECT_EQ(to_string(join_results("closing env", R(1), C(tl::unexpected(Error::internal("b")))).error()),
            "internal error: b");
  // When both fail, neither error may be lost, so a new Internal error carries the label and both
  // texts. The operation's own kind, Server here, then survives only in the text.
  EXPECT_EQ(to_string(join_results("closing env", R(tl::unexpected(Error::server("a"))),
                                   C(tl::unexpected(Error::internal("b"))))
                          .error()),
            "internal error: closing env: server error: a; close hook failed: internal error: b");
}

}  // namespace
