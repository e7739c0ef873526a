/*
 * Builds the error values used across the gRPC code, converts their codes to and from wire
 * numbers, and renders them as text. A gRPC status enters through status_to_grpc_error, which
 * sorts it into one of the Error alternatives; factories fill in the fields that belong to one
 * kind. Text comes in two parallel forms: to_string gives a sentence for people, debug_string a
 * structured dump with quoted texts. For the Error variant, both add a prefix for the alternative
 * and hand the rest to that type's own overload. Nothing here keeps state, so the functions can be
 * called in any order.
 */
#include "korvex_grpc/error.hpp"

#include <grpcpp/support/status.h>

#include "korvex_base/os_error.hpp"
#include "korvex_base/text.hpp"

namespace korvex_grpc::error {

using korvex_base::quoted;

// The table is indexed by the numeric status code, so its order has to stay that of gRPC's codes,
// 0 (Ok) to 16 (Unauthenticated).
std::string_view status_code_name(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "Ok",         "Cancelled",          "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",      "Internal", "Unavailable",     "DataLoss",         "Unauthenticated",
  };
  auto n = static_cast<int>(code);
  // A status can carry a number outside the standard range, since a peer chooses it; such a number
  // is named like code 2 instead of indexing past the table.
  if (n < 0 || n > 16) return "Unknown";
  return kNames[n];
}

// A caller's text replaces the system's description, but the code is stored either way, so
// debug_string can still report the number.
TransportError TransportError::io(std::error_code ec, std::string text) {
  TransportError e = with(Kind::Io, text.empty() ? korvex_base::os_error_text(ec) : std::move(text));
  e.io_error = ec;
  return e;
}

// The two sizes travel as fields, not as text; to_string and debug_string format them when asked.
TransportError TransportError::message_too_large(std::size_t size, std::size_t max) {
  TransportError e = with(Kind::MessageTooLarge);
  e.size = size;
  e.max = max;
  return e;
}

TransportError TransportError::status(grpc::StatusCode code, std::string m) {
  TransportError e = with(Kind::Status, std::move(m));
  e.code = code;
  return e;
}

// Both to_string and debug_string of an EnvError print this name, so renaming one changes both
// outputs.
std::string_view code_name(EnvErrorCode c) {
  switch (c) {
    case EnvErrorCode::Unspecified: return "Unspecified";
    case EnvErrorCode::Timeout: return "Timeout";
    case EnvErrorCode::InvalidAction: return "InvalidAction";
    case EnvErrorCode::NotReady: return "NotReady";
    case EnvErrorCode::Busy: return "Busy";
    case EnvErrorCode::Unsupported: return "Unsupported";
    case EnvErrorCode::Internal: return "Internal";
    case EnvErrorCode::Crashed: return "Crashed";
    case EnvErrorCode::Cancelled: return "Cancelled";
    case EnvErrorCode::Closed: return "Closed";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "Unspecified";
}

// The wire numbering has a gap that the enum has not: variants 0 to 5 keep their number and later
// ones move up by 4, so 6 is sent as 10 and 9 as 13. env_error_code_from_wire undoes this, and the
// two must change together.
std::int32_t wire_number(EnvErrorCode c) {
  auto n = static_cast<std::int32_t>(c);
  return n <= 5 ? n : n + 4;
}

// Numbers in the gap (6 to 9), negative ones and those above 13 have no variant and become
// Unspecified, so an unknown code from a peer never yields an invalid enum value.
EnvErrorCode env_error_code_from_wire(std::int32_t n) {
  if (n >= 0 && n <= 5) return static_cast<EnvErrorCode>(n);
  if (n >= 10 && n <= 13) return static_cast<EnvErrorCode>(n - 4);
  return EnvErrorCode::Unspecified;
}

// Derives the recoverable flag from the code: Busy gives true, while Crashed or Unspecified gives
// false. An error decoded from the wire takes the peer's flag instead, so the two can differ for
// the same code.
EnvError EnvError::make(EnvErrorCode code, std::string message) {
  bool recoverable = code == EnvErrorCode::Timeout || code == EnvErrorCode::InvalidAction ||
                     code == EnvErrorCode::NotReady || code == EnvErrorCode::Busy ||
                     code == EnvErrorCode::Unsupported;
  return EnvError{code, std::move(message), recoverable, std::nullopt};
}

std::string_view code_name(ModelErrorCode c) {
  switch (c) {
    case ModelErrorCode::Unspecified: return "Unspecified";
    case ModelErrorCode::InvalidRequest: return "InvalidRequest";
    case ModelErrorCode::NotConfigured: return "NotConfigured";
    case ModelErrorCode::Busy: return "Busy";
    case ModelErrorCode::Unsupported: return "Unsupported";
    case ModelErrorCode::Internal: return "Internal";
    case ModelErrorCode::Cancelled: return "Cancelled";
    case ModelErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

std::int32_t wire_number(ModelErrorCode c) {
  // Indexed by the enumerator's own number, so a new ModelErrorCode needs its entry at the
  // matching position here and a case in model_error_code_from_wire. The wire numbers 1 and 11
  // have no model variant, which is why a fixed offset would not do.
  static constexpr std::int32_t kWire[] = {0, 2, 3, 4, 5, 10, 12, 13};
  return kWire[static_cast<int>(c)];
}

ModelErrorCode model_error_code_from_wire(std::int32_t n) {
  switch (n) {
    case 2: return ModelErrorCode::InvalidRequest;
    case 3: return ModelErrorCode::NotConfigured;
    case 4: return ModelErrorCode::Busy;
    case 5: return ModelErrorCode::Unsupported;
    case 10: return ModelErrorCode::Internal;
    case 12: return ModelErrorCode::Cancelled;
    case 13: return ModelErrorCode::Closed;
    default: return ModelErrorCode::Unspecified;
  }
}

// ---------------------------------------------------------------------------
// Display

std::string to_string(const TransportError& e) {
  using K = TransportError::Kind;
  switch (e.kind) {
    case K::Io: return "io error: " + e.message;
    case K::ConnectionClosed: return "connection closed";
    case K::BindFailed: return "failed to bind: " + e.message;
    case K::ConnectFailed: return "failed to connect: " + e.message;
    case K::InvalidAddress: return "invalid address: " + e.message;
    // With size 5 and max 4 this reads "message too large: 5 > 4".
    case K::MessageTooLarge: return fmt::format("message too large: {} > {}", e.size, e.max);
    case K::Unavailable: return "server unavailable: " + e.message;
    case K::Status: return fmt::format("grpc status {}: {}", status_code_name(e.code), e.message);
  }
  return {};
}

std::string to_string(const ProtocolError& e) {
  using K = ProtocolError::Kind;
  switch (e.kind) {
    case K::EncodeError: return "encode error: " + e.message;
    case K::DecodeError: return "decode error: " + e.message;
    case K::OutOfRange: return "out of range: " + e.message;
    case K::LengthMismatch: return "length mismatch: " + e.message;
    case K::HandshakeFailed: return "handshake failed: " + e.message;
    // For this kind, message holds what was expected and actual what arrived.
    case K::UnexpectedMessage: return fmt::format("unexpected message: expected {}, got {}", e.message, e.actual);
  }
  return {};
}

std::string to_string(ClientError e) {
  return e == ClientError::NotConnected ? "not connected" : "handshake not completed";
}

std::string to_string(const EnvError& e) { return fmt::format("[{}] {}", code_name(e.code), e.message); }

std::string to_string(const ModelError& e) { return fmt::format("[{}] {}", code_name(e.code), e.message); }

std::string to_string(const Error& e) {
  // The branches are chosen at compile time, so each alternative keeps just its own return; a type
  // added to the variant needs a branch here, in debug_string and, if it has no nested error, in
  // cause_chain. An EnvError with code Busy and message "x" becomes "environment error: [Busy] x".
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TransportError>) return "transport error: " + to_string(v);
        if constexpr (std::is_same_v<T, ProtocolError>) return "protocol error: " + to_string(v);
        if constexpr (std::is_same_v<T, EnvError>) return "environment error: " + to_string(v);
        if constexpr (std::is_same_v<T, ModelError>) return "model error: " + to_string(v);
        if constexpr (std::is_same_v<T, Timeout>) return "timeout after " + korvex_base::to_string(v.duration);
        if constexpr (std::is_same_v<T, Cancelled>) return "cancelled: " + v.message;
        if constexpr (std::is_same_v<T, ClientError>) return "client error: " + to_string(v);
      },
      e.variant());
}

// ---------------------------------------------------------------------------
// Diagnostics

namespace {

// The wrapper keeps an absent text apart from a present one that is empty or itself reads None.
std::string debug_option(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted(*s) + ")" : std::string("None");
}

std::string debug_io(const TransportError& e) {
  const auto& ec = e.io_error;
  // Only in these two categories is the value an operating system error number. A zero code or one
  // of another category, such as a library's own, is shown by its message alone.
  if (ec && (ec.category() == std::system_category() || ec.category() == std::generic_category())) {
    // Takes the code's own message, not e.message, so a text passed to io() does not appear in
    // this form. Doubled braces are fmt's escape for a single one.
    return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), quoted(ec.message()));
  }
  return fmt::format("Custom {{ message: {} }}", quoted(e.message));
}

}  // namespace

std::string debug_string(const TransportError& e) {
  using K = TransportError::Kind;
  switch (e.kind) {
    case K::Io: return "Io(" + debug_io(e) + ")";
    case K::ConnectionClosed: return "ConnectionClosed";
    case K::BindFailed: return "BindFailed(" + quoted(e.message) + ")";
    case K::ConnectFailed: return "ConnectFailed(" + quoted(e.message) + ")";
    case K::InvalidAddress: return "InvalidAddress(" + quoted(e.message) + ")";
    case K::MessageTooLarge: return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
    case K::Unavailable: return "Unavailable(" + quoted(e.message) + ")";
    case K::Status:
      return fmt::format("Status {{ code: {}, message: {} }}", status_code_name(e.code), quoted(e.message));
  }
  return {};
}

std::string debug_string(const ProtocolError& e) {
  using K = ProtocolError::Kind;
  switch (e.kind) {
    case K::EncodeError: return "EncodeError(" + quoted(e.message) + ")";
    case K::DecodeError: return "DecodeError(" + quoted(e.message) + ")";
    case K::OutOfRange: return "OutOfRange(" + quoted(e.message) + ")";
    case K::LengthMismatch: return "LengthMismatch(" + quoted(e.message) + ")";
    case K::HandshakeFailed: return "HandshakeFailed(" + quoted(e.message) + ")";
    case K::UnexpectedMessage:
      return fmt::format("UnexpectedMessage {{ expected: {}, actual: {} }}", quoted(e.message), quoted(e.actual));
  }
  return {};
}

std::string debug_string(ClientError e) { return e == ClientError::NotConnected ? "NotConnected" : "NotHandshaked"; }

std::string debug_string(const EnvError& e) {
  return fmt::format("EnvError {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}", code_name(e.code),
                     quoted(e.message), e.is_recoverable, debug_option(e.debug_info));
}

std::string debug_string(const ModelError& e) {
  return fmt::format("ModelError {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}", code_name(e.code),
                     quoted(e.message), e.is_recoverable, debug_option(e.debug_info));
}

std::string debug_string(const Error& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TransportError>) return "Transport(" + debug_string(v) + ")";
        if constexpr (std::is_same_v<T, ProtocolError>) return "Protocol(" + debug_string(v) + ")";
        if constexpr (std::is_same_v<T, EnvError>) return "Environment(" + debug_string(v) + ")";
        if constexpr (std::is_same_v<T, ModelError>) return "Model(" + debug_string(v) + ")";
        if constexpr (std::is_same_v<T, Timeout>) return "Timeout(" + korvex_base::to_string(v.duration) + ")";
        if constexpr (std::is_same_v<T, Cancelled>) return "Cancelled(" + quoted(v.message) + ")";
        if constexpr (std::is_same_v<T, ClientError>) return "Client(" + debug_string(v) + ")";
      },
      e.variant());
}

// Lists the nested errors from the outside in, without the prefix that to_string(Error) puts
// before them. An Io error with message "broken pipe" gives two entries, "io error: broken pipe"
// and "broken pipe"; other wrapped errors give one.
std::vector<std::string> cause_chain(const Error& e) {
  std::vector<std::string> chain;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // These two wrap no further error, so their chain stays empty. The else matters: it keeps
        // the code below from being instantiated for them.
        if constexpr (std::is_same_v<T, Timeout> || std::is_same_v<T, Cancelled>) {
          return;
        } else {
          chain.push_back(to_string(v));
          if constexpr (std::is_same_v<T, TransportError>) {
            if (v.kind == TransportError::Kind::Io) chain.push_back(v.message);
          }
        }
      },
      e.variant());
  return chain;
}

Error status_to_grpc_error(const grpc::Status& status) {
  // The details are the peer's text (or gRPC's own): cut to the shown limit
  // and escaped in place.
  std::string message = korvex_base::escaped_in_place(korvex_base::shortened(status.error_message()));
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED: return Cancelled{std::move(message)};
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    // The three codes merge into one kind, and which of them it was is not passed on; only the
    // message is.
    case grpc::StatusCode::UNAVAILABLE: return TransportError::unavailable(std::move(message));
    // Everything else keeps its code. DEADLINE_EXCEEDED lands here too, not in Timeout, which
    // needs a duration that a status does not carry. So does OK, so success has to be ruled out
    // before calling.
    default: return TransportError::status(status.error_code(), std::move(message));
  }
}

}  // namespace korvex_grpc::error
