/*
 * Pins down the texts and code mappings of the error types. One Error wraps transport, protocol,
 * environment, model, timeout, cancellation and client errors, and the tests read it as display
 * text, as diagnostic text and as a list of causes. The other tests cover which codes are
 * recoverable, how codes travel as wire numbers, and how a gRPC status turns into an Error. Most
 * expectations are exact strings, so a change of wording in the error types has to be repeated
 * here.
 */
#include "korvex_grpc/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <grpcpp/support/status.h>

namespace {

using namespace korvex_grpc::error;
using korvex_base::Duration;

TEST(TransportErrorText, EveryVariantHasItsDisplayText) {
  struct Case {
    Error error;
    const char* text;
  };
  // Each payload converts to Error, which puts the name of its group in front of the payload's own
  // text. The first case depends on the platform: 111 and "Connection refused" are what Linux
  // gives for ECONNREFUSED.
  const Case cases[] = {
      {TransportError::io(std::error_code(ECONNREFUSED, std::system_category())),
       "transport error: io error: Connection refused (os error 111)"},
      {TransportError::connection_closed(), "transport error: connection closed"},
      {TransportError::bind_failed("port busy"), "transport error: failed to bind: port busy"},
      {TransportError::connect_failed("no route"), "transport error: failed to connect: no route"},
      {TransportError::invalid_address("empty address"), "transport error: invalid address: empty address"},
      {TransportError::message_too_large(300, 256), "transport error: message too large: 300 > 256"},
      {TransportError::unavailable("gone"), "transport error: server unavailable: gone"},
      {TransportError::status(grpc::StatusCode::NOT_FOUND, "m"), "transport error: grpc status NotFound: m"},
      {ProtocolError::encode("e"), "protocol error: encode error: e"},
      {ProtocolError::decode("d"), "protocol error: decode error: d"},
      {ProtocolError::out_of_range("o"), "protocol error: out of range: o"},
      {ProtocolError::length_mismatch("l"), "protocol error: length mismatch: l"},
      {ProtocolError::handshake_failed("no env_contract in response"),
       "protocol error: handshake failed: no env_contract in response"},
      {ProtocolError::unexpected_message("StepResponse", "Reset(..)"),
       "protocol error: unexpected message: expected StepResponse, got Reset(..)"},
      {EnvError::make(EnvErrorCode::InvalidAction, "x"), "environment error: [InvalidAction] x"},
      {ModelError{ModelErrorCode::NotConfigured, "no route", false, std::nullopt},
       "model error: [NotConfigured] no route"},
      {Timeout{Duration::from_secs(10)}, "timeout after 10s"},
      {Timeout{Duration::from_millis(1500)}, "timeout after 1.5s"},
      {Cancelled{"by peer"}, "cancelled: by peer"},
      {ClientError::NotConnected, "client error: not connected"},
      {ClientError::NotHandshaked, "client error: handshake not completed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    // The fmt formatter has to give the same text as to_string, so a log line and a returned
    // message agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(TransportErrorText, StatusCodesHaveTheirCamelCaseNames) {
  // Ordered by the numeric value of the status code, because the loop casts the index to a code:
  // names[5] is NotFound, as NOT_FOUND is 5. Moving an entry would compare it with the wrong code.
  const char* names[] = {"Ok",         "Cancelled",          "Unknown", "InvalidArgument", "DeadlineExceeded",
                         "NotFound",   "AlreadyExists",      "PermissionDenied", "ResourceExhausted",
                         "FailedPrecondition", "Aborted",    "OutOfRange", "Unimplemented", "Internal",
                         "Unavailable", "DataLoss",          "Unauthenticated"};
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(i)), names[i]);
  // A number outside the defined range gets the same name as the real UNKNOWN code, so the name
  // alone does not tell the two apart.
  EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(99)), "Unknown");
}

// Unlike the display text, this form nests group, variant and named fields, quotes strings with
// their inner quotes escaped, and shows an optional as None or Some(..). The Busy case prints
// is_recoverable as true because make derives it from the code.
TEST(TransportErrorText, DiagnosticTextNamesVariantsAndQuotesTexts) {
  EXPECT_EQ(debug_string(Error(TransportError::status(grpc::StatusCode::NOT_FOUND, "m"))),
            R"(Transport(Status { code: NotFound, message: "m" }))");
  EXPECT_EQ(debug_string(Error(EnvError::make(EnvErrorCode::Busy, "try \"later\""))),
            R"(Environment(EnvError { code: Busy, message: "try \"later\"", is_recoverable: true, debug_info: None }))");
  EXPECT_EQ(debug_string(Error(EnvError{EnvErrorCode::Crashed, "boom", false, "trace"})),
            R"(Environment(EnvError { code: Crashed, message: "boom", is_recoverable: false, debug_info: Some("trace") }))");
  EXPECT_EQ(debug_string(Error(ProtocolError::unexpected_message("A", "B"))),
            R"(Protocol(UnexpectedMessage { expected: "A", actual: "B" }))");
  EXPECT_EQ(debug_string(Error(TransportError::message_too_large(3, 2))),
            "Transport(MessageTooLarge { size: 3, max: 2 })");
  EXPECT_EQ(debug_string(Error(Timeout{Duration::from_millis(250)})), "Timeout(250ms)");
  EXPECT_EQ(debug_string(Error(Cancelled{"x"})), R"(Cancelled("x"))");
  EXPECT_EQ(debug_string(Error(ClientError::NotHandshaked)), "Client(NotHandshaked)");
  EXPECT_EQ(debug_string(Error(TransportError::io(std::error_code(ENOENT, std::system_category())))),
            R"(Transport(Io(Os { code: 2, message: "No such file or directory" })))");
}

TEST(TransportErrorText, CauseChainFollowsThePayloads) {
  // The chain starts with the payload's text, without the "transport error: " prefix of the outer
  // Error. An io error adds the system error it holds as a second entry.
  auto io = cause_chain(TransportError::io(std::error_code(ENOENT, std::system_category())));
  ASSERT_EQ(io.size(), 2u);
  EXPECT_EQ(io[0], "io error: No such file or directory (os error 2)");
  EXPECT_EQ(io[1], "No such file or directory (os error 2)");
  // Timeout and Cancelled hold a plain duration or reason instead of a nested error, so there is
  // nothing to follow and the chain is empty.
  EXPECT_TRUE(cause_chain(Timeout{Duration::from_secs(1)}).empty());
  EXPECT_TRUE(cause_chain(Cancelled{"x"}).empty());
  EXPECT_EQ(cause_chain(ClientError::NotConnected), std::vector<std::string>{"not connected"});
  EXPECT_EQ(cause_chain(TransportError::connection_closed()), std::vector<std::string>{"connection closed"});
}

TEST(EnvErrorMake, RecoverableExactlyForTheRetryableCodes) {
  struct Case {
    EnvErrorCode code;
    bool recoverable;
  };
  // make sets the flag from the code alone and leaves debug_info absent. An error that needs
  // another flag or a trace is built member by member, like the Crashed one in the diagnostic text
  // test.
  const Case cases[] = {
      {EnvErrorCode::Unspecified, false}, {EnvErrorCode::Timeout, true},  {EnvErrorCode::InvalidAction, true},
      {EnvErrorCode::NotReady, true},     {EnvErrorCode::Busy, true},     {EnvErrorCode::Unsupported, true},
      {EnvErrorCode::Internal, false},    {EnvErrorCode::Crashed, false}, {EnvErrorCode::Cancelled, false},
      {EnvErrorCode::Closed, false},
  };
  for (const auto& c : cases) {
    auto e = EnvError::make(c.code, "m");
    EXPECT_EQ(e.is_recoverable, c.recoverable) << code_name(c.code);
    EXPECT_FALSE(e.debug_info.has_value());
  }
}

TEST(ErrorCodes, WireNumbersRoundTripAndGapsDecodeAsUnspecified) {
  // The index is the enumerator's position and the value its wire number. They part after 5:
  // position 6 is Internal, sent as 10. An enumerator inserted in the middle would shift every
  // later pair, so positions and this table must change together.
  const std::int32_t env_wire[] = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13};
  for (int i = 0; i < 10; ++i) {
    auto c = static_cast<EnvErrorCode>(i);
    EXPECT_EQ(wire_number(c), env_wire[i]);
    EXPECT_EQ(env_error_code_from_wire(env_wire[i]), c);
  }
  // Numbers in the gap, past the end or below zero all decode to Unspecified, so a code this side
  // does not know still gives a usable error.
  for (std::int32_t n : {6, 7, 8, 9, 14, -1, 1000}) EXPECT_EQ(env_error_code_from_wire(n), EnvErrorCode::Unspecified);

  // Model codes have their own numbering, without 1 and 11: wire number 1 is Timeout for an
  // environment error but decodes to Unspecified for a model error. The two decoders are therefore
  // not interchangeable.
  const std::int32_t model_wire[] = {0, 2, 3, 4, 5, 10, 12, 13};
  for (int i = 0; i < 8; ++i) {
    auto c = static_cast<ModelErrorCode>(i);
    EXPECT_EQ(wire_number(c), model_wire[i]);
    EXPECT_EQ(model_error_code_from_wire(model_wire[i]), c);
  }
  for (std::int32_t n : {1, 6, 7, 8, 9, 11, 14, -3}) {
    EXPECT_EQ(model_error_code_from_wire(n), ModelErrorCode::Unspecified);
  }
}

TEST(StatusToGrpcError, MapsCodesToTheirErrorKinds) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
  };
  // CANCELLED becomes a cancellation, and three codes share the "server unavailable" form, whose
  // text no longer shows which of them arrived. The others listed keep their code in a status
  // error. OK gets no special treatment and also comes out as an error, so success has to be
  // tested before converting.
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, "cancelled: msg"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "transport error: server unavailable: msg"},
      {grpc::StatusCode::ABORTED, "transport error: server unavailable: msg"},
      {grpc::StatusCode::UNAVAILABLE, "transport error: server unavailable: msg"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "transport error: grpc status DeadlineExceeded: msg"},
      {grpc::StatusCode::OK, "transport error: grpc status Ok: msg"},
      {grpc::StatusCode::UNAUTHENTICATED, "transport error: grpc status Unauthenticated: msg"},
      {grpc::StatusCode::FAILED_PRECONDITION, "transport error: grpc status FailedPrecondition: msg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(status_to_grpc_error(grpc::Status(c.code, "msg"))), c.text);
  }
  // A passed deadline arrives as a Transport error, not as the Timeout kind. The code stays
  // readable on the payload, so a caller can recognise it without parsing the text.
  auto e = status_to_grpc_error(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"));
  EXPECT_EQ(e.kind(), Error::Kind::Transport);
  EXPECT_EQ(e.get_if<TransportError>()->code, grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(StatusToGrpcError, ShowsThePeersDetailsEscapedInPlace) {
  struct Case {
    grpc::StatusCode code;
    std::string details;
    std::string text;
  };
  const Case cases[] = {
      {grpc::StatusCode::FAILED_PRECONDITION, R"(plain "x" C:\tmp = 1)",
       R"(transport error: grpc status FailedPrecondition: plain "x" C:\tmp = 1)"},
      {grpc::StatusCode::FAILED_PRECONDITION, "abort\nFORGED\x1b[31m\u2028\u0085\u202e\\",
       R"(transport error: grpc status FailedPrecondition: abort\nFORGED\u{1b}[31m\u{2028}\u{85}\u{202e}\\)"},
      {grpc::StatusCode::UNAVAILABLE, "gone\r\x1b[2K", R"(transport error: server unavailable: gone\r\u{1b}[2K)"},
      {grpc::StatusCode::CANCELLED, "bye\x1b]0;t\x07", R"(cancelled: bye\u{1b}]0;t\u{7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(status_to_grpc_error(grpc::Status(c.code, c.details))), c.text);
}

}  // namespace
