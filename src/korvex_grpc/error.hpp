// The transport layer's error vocabulary: failures of connections, messages,
// gRPC statuses, coded environment and model failures, deadlines,
// cancellations and out-of-order client use, each with its fixed display text
// and a diagnostic text for structured logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include "korvex_base/duration.hpp"

namespace grpc {
class Status;
}

namespace korvex_grpc::error {

using korvex_base::Duration;

// "Ok", "Cancelled", ..., "Unauthenticated"; "Unknown" for numbers outside 0..16.
std::string_view status_code_name(grpc::StatusCode code);

struct TransportError {
  enum class Kind : std::uint8_t {
    Io,
    ConnectionClosed,
    BindFailed,
    ConnectFailed,
    InvalidAddress,
    MessageTooLarge,
    Unavailable,
    Status,
  };

  Kind kind = Kind::ConnectionClosed;
  // The payload text: the I/O error's text (Io), the status message (Status),
  // else the variant's own text; empty for ConnectionClosed and MessageTooLarge.
  std::string message;
  std::error_code io_error;                    // Io
  std::size_t size = 0;                        // MessageTooLarge
  std::size_t max = 0;                         // MessageTooLarge
  grpc::StatusCode code = grpc::StatusCode::OK;  // Status

  // The text is the OS error's own text unless one is given.
  static TransportError io(std::error_code ec, std::string text = {});
  static TransportError connection_closed() { return with(Kind::ConnectionClosed); }
  static TransportError bind_failed(std::string m) { return with(Kind::BindFailed, std::move(m)); }
  static TransportError connect_failed(std::string m) { return with(Kind::ConnectFailed, std::move(m)); }
  static TransportError invalid_address(std::string m) { return with(Kind::InvalidAddress, std::move(m)); }
  static TransportError message_too_large(std::size_t size, std::size_t max);
  static TransportError unavailable(std::string m) { return with(Kind::Unavailable, std::move(m)); }
  static TransportError status(grpc::StatusCode code, std::string m);

  bool operator==(const TransportError&) const = default;

 private:
  static TransportError with(Kind k, std::string m = {}) {
    TransportError e;
    e.kind = k;
    e.message = std::move(m);
    return e;
  }
};

struct ProtocolError {
  enum class Kind : std::uint8_t { EncodeError, DecodeError, OutOfRange, LengthMismatch, HandshakeFailed, UnexpectedMessage };

  Kind kind = Kind::DecodeError;
  std::string message;  // the text; for UnexpectedMessage what was expected
  std::string actual;   // UnexpectedMessage only: what arrived

  static ProtocolError encode(std::string m) { return with(Kind::EncodeError, std::move(m)); }
  static ProtocolError decode(std::string m) { return with(Kind::DecodeError, std::move(m)); }
  static ProtocolError out_of_range(std::string m) { return with(Kind::OutOfRange, std::move(m)); }
  static ProtocolError length_mismatch(std::string m) { return with(Kind::LengthMismatch, std::move(m)); }
  static ProtocolError handshake_failed(std::string m) { return with(Kind::HandshakeFailed, std::move(m)); }
  static ProtocolError unexpected_message(std::string expected, std::string actual) {
    ProtocolError e = with(Kind::UnexpectedMessage, std::move(expected));
    e.actual = std::move(actual);
    return e;
  }

  bool operator==(const ProtocolError&) const = default;

 private:
  static ProtocolError with(Kind k, std::string m) {
    ProtocolError e;
    e.kind = k;
    e.message = std::move(m);
    return e;
  }
};

enum class ClientError : std::uint8_t { NotConnected, NotHandshaked };

enum class EnvErrorCode : std::uint8_t {
  Unspecified,
  Timeout,
  InvalidAction,
  NotReady,
  Busy,
  Unsupported,
  Internal,
  Crashed,
  Cancelled,
  Closed,
};

// Variant names: "InvalidAction".
std::string_view code_name(EnvErrorCode c);
// 0..5, 10..13 on the wire.
std::int32_t wire_number(EnvErrorCode c);
// Numbers without a variant (6..9, negatives, above 13) give Unspecified.
EnvErrorCode env_error_code_from_wire(std::int32_t n);

struct EnvError {
  EnvErrorCode code = EnvErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;
  // In this process only, never on the wire: the environment's own worker
  // processes had ended or been interrupted under the operation (see
  // korvex_spaces::EnvRuntimeError).
  bool workers_ended = false;

  // Recoverable exactly for Timeout, InvalidAction, NotReady, Busy and
  // Unsupported; no debug info.
  static EnvError make(EnvErrorCode code, std::string message);

  bool operator==(const EnvError&) const = default;
};

enum class ModelErrorCode : std::uint8_t {
  Unspecified,
  InvalidRequest,
  NotConfigured,
  Busy,
  Unsupported,
  Internal,
  Cancelled,
  Closed,
};

std::string_view code_name(ModelErrorCode c);
// 0, 2, 3, 4, 5, 10, 12, 13 on the wire.
std::int32_t wire_number(ModelErrorCode c);
// Numbers without a variant (1, 6..9, 11, negatives, above 13) give Unspecified.
ModelErrorCode model_error_code_from_wire(std::int32_t n);

struct ModelError {
  ModelErrorCode code = ModelErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;

  bool operator==(const ModelError&) const = default;
};

struct Timeout {
  Duration duration;
  bool operator==(const Timeout&) const = default;
};

struct Cancelled {
  std::string message;
  bool operator==(const Cancelled&) const = default;
};

// Every fallible transport operation fails with this.
class Error {
 public:
  enum class Kind : std::uint8_t { Transport, Protocol, Environment, Model, Timeout, Cancelled, Client };
  using Variant = std::variant<TransportError, ProtocolError, EnvError, ModelError, Timeout, Cancelled, ClientError>;

  Error(TransportError e) : v_(std::move(e)) {}
  Error(ProtocolError e) : v_(std::move(e)) {}
  Error(EnvError e) : v_(std::move(e)) {}
  Error(ModelError e) : v_(std::move(e)) {}
  Error(Timeout e) : v_(std::move(e)) {}
  Error(Cancelled e) : v_(std::move(e)) {}
  Error(ClientError e) : v_(e) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const& { return v_; }
  Variant&& variant() && { return std::move(v_); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Error&) const = default;

 private:
  Variant v_;
};

// Display texts: "transport error: failed to bind: ...", "[InvalidAction] x",
// "timeout after 10s", "client error: handshake not completed", ...
std::string to_string(const TransportError& e);
std::string to_string(const ProtocolError& e);
std::string to_string(ClientError e);
std::string to_string(const EnvError& e);
std::string to_string(const ModelError& e);
std::string to_string(const Error& e);

// Diagnostic texts: the variant or record name with its payload in
// declaration order, texts quoted: Transport(Status { code: NotFound, message: "m" }).
std::string debug_string(const TransportError& e);
std::string debug_string(const ProtocolError& e);
std::string debug_string(ClientError e);
std::string debug_string(const EnvError& e);
std::string debug_string(const ModelError& e);
std::string debug_string(const Error& e);

// The display texts of the error's causes, nearest first: Transport(Io) has
// two (the transport error, then the I/O error), Timeout and Cancelled none.
std::vector<std::string> cause_chain(const Error& e);

// A gRPC status received instead of a reply: Cancelled gives Cancelled;
// ResourceExhausted, Aborted and Unavailable give Transport(Unavailable);
// every other code Transport(Status). Only the code and message survive.
Error status_to_grpc_error(const grpc::Status& status);

}  // namespace korvex_grpc::error

namespace korvex_grpc {
using error::Error;
using error::status_to_grpc_error;
}  // namespace korvex_grpc

#define KORVEX_GRPC_ERROR_FORMATTER_(T)                                          \
  template <>                                                                    \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                  \
    template <typename Ctx>                                                      \
    auto format(const T& e, Ctx& ctx) const {                                    \
      return fmt::formatter<std::string_view>::format(korvex_grpc::error::to_string(e), ctx); \
    }                                                                            \
  };
KORVEX_GRPC_ERROR_FORMATTER_(korvex_grpc::error::TransportError)
KORVEX_GRPC_ERROR_FORMATTER_(korvex_grpc::error::ProtocolError)
KORVEX_GRPC_ERROR_FORMATTER_(korvex_grpc::error::ClientError)
KORVEX_GRPC_ERROR_FORMATTER_(korvex_grpc::error::EnvError)
KORVEX_GRPC_ERROR_FORMATTER_(korvex_grpc::error::ModelError)
KORVEX_GRPC_ERROR_FORMATTER_(korvex_grpc::error::Error)
#undef KORVEX_GRPC_ERROR_FORMATTER_
