/*
 * Converts transport failures into endpoint errors and renders endpoint errors as text. One
 * constant code table serves both jobs: conversion searches it by transport code, naming by
 * endpoint code. The converter picks an error kind from the type of the transport error, and the
 * two renderers switch on that kind to decide which payload accessor to read. Kind and payload are
 * set together by the constructors, and the renderers rely on that when they dereference the
 * environment and model pointers.
 */
#include "korvex/error.hpp"

#include "korvex_base/text.hpp"

namespace korvex::error {

namespace te = korvex_grpc::error;

namespace {

// The endpoint codes beside their transport counterparts: one row per
// transport code, in the transport enum's order. Unsupported has no endpoint
// code of its own and travels as Internal.
struct CodeRow {
  te::EnvErrorCode transport;
  ErrorCode endpoint;
  std::string_view display;
};

// The table has static storage, so the references and text views handed out from it stay valid for
// the life of the program.
constexpr CodeRow kCodes[] = {
    {te::EnvErrorCode::Unspecified, ErrorCode::Unspecified, "UNSPECIFIED"},
    {te::EnvErrorCode::Timeout, ErrorCode::Timeout, "TIMEOUT"},
    {te::EnvErrorCode::InvalidAction, ErrorCode::InvalidAction, "INVALID_ACTION"},
    {te::EnvErrorCode::NotReady, ErrorCode::NotReady, "NOT_READY"},
    {te::EnvErrorCode::Busy, ErrorCode::Busy, "BUSY"},
    {te::EnvErrorCode::Unsupported, ErrorCode::Internal, "INTERNAL"},
    {te::EnvErrorCode::Internal, ErrorCode::Internal, "INTERNAL"},
    {te::EnvErrorCode::Crashed, ErrorCode::Crashed, "CRASHED"},
    {te::EnvErrorCode::Cancelled, ErrorCode::Cancelled, "CANCELLED"},
    {te::EnvErrorCode::Closed, ErrorCode::Closed, "CLOSED"},
};

// The row that names the endpoint code itself (Internal's is its own).
const CodeRow& row_of(ErrorCode c) {
  for (const CodeRow& row : kCodes) {
    // Two rows carry Internal, and the Unsupported one comes first. Without the second test it
    // would win the search, and variant_name would give Unsupported's name for an Internal error.
    if (row.endpoint == c && row.transport != te::EnvErrorCode::Unsupported) return row;
  }
  // A value outside the enum reads as Unspecified, which keeps the returned reference bound to a
  // real row.
  return kCodes[0];
}

}  // namespace

std::string_view display_name(ErrorCode c) { return row_of(c).display; }

// The variant names are the transport's ("InvalidAction").
std::string_view variant_name(ErrorCode c) { return te::code_name(row_of(c).transport); }

ErrorCode from_transport(te::EnvErrorCode c) {
  for (const CodeRow& row : kCodes) {
    if (row.transport == c) return row.endpoint;
  }
  return ErrorCode::Unspecified;
}

EnvironmentError from_transport(te::EnvError e) {
  return EnvironmentError{from_transport(e.code), std::move(e.message), e.is_recoverable};
}

const std::string& Error::message() const {
  // The function returns a reference, so the missing text needs an object that outlives the call.
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

Duration Error::duration() const {
  const auto* d = std::get_if<Duration>(&payload_);
  return d ? *d : Duration();
}

Error from_transport(te::Error e) {
  return std::visit(
      [](auto&& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, te::TransportError>) {
          using K = te::TransportError::Kind;
          switch (v.kind) {
            case K::BindFailed: return Error::server(std::move(v.message));
            case K::InvalidAddress: return Error::address(std::move(v.message));
            case K::Status:
              // A connection error keeps nothing but text, so the status code's name is put in
              // front of the message or it would be lost.
              return Error::connection(fmt::format("{}: {}", te::status_code_name(v.code), v.message));
            case K::ConnectionClosed:
            case K::MessageTooLarge: return Error::connection(te::to_string(v));
            case K::Io:
            case K::ConnectFailed:
            case K::Unavailable: return Error::connection(std::move(v.message));
          }
          // Reached only by a kind value that has no case above; v is still intact here, since
          // each case that moves from it returns.
          return Error::connection(te::to_string(v));
        } else if constexpr (std::is_same_v<T, te::ProtocolError>) {
          return Error::internal(te::to_string(v));
        } else if constexpr (std::is_same_v<T, te::EnvError>) {
          return Error::environment(from_transport(std::move(v)));
        } else if constexpr (std::is_same_v<T, te::ModelError>) {
          return Error::model(ModelError{std::move(v.message), v.is_recoverable});
        } else if constexpr (std::is_same_v<T, te::Timeout>) {
          return Error::timeout(v.duration);
        } else if constexpr (std::is_same_v<T, te::Cancelled>) {
          // The endpoint error has no cancelled kind of its own, so a cancelled call is told as a
          // connection error. A cancellation reported by the environment keeps its code through
          // the EnvError branch instead.
          return Error::connection(std::move(v.message));
        } else {
          return Error::connection(te::to_string(v));
        }
      },
      std::move(e).variant());
}

std::string to_string(const EnvironmentError& e) { return fmt::format("[{}] {}", display_name(e.code), e.message); }

std::string to_string(const ModelError& e) { return e.message; }

std::string to_string(const Error& e) {
  switch (e.kind()) {
    case Error::Kind::Address: return "invalid address: " + e.message();
    case Error::Kind::Connection: return "connection error: " + e.message();
    case Error::Kind::Timeout: return "timeout after " + korvex_base::to_string(e.duration());
    // The pointer is not null here: the Environment kind is set only by the constructor that
    // stores an EnvironmentError. The Model case below rests on the same pairing.
    case Error::Kind::Environment: return "environment error: " + to_string(*e.environment());
    case Error::Kind::Model: return "model error: " + to_string(*e.model());
    case Error::Kind::Server: return "server error: " + e.message();
    case Error::Kind::Internal: return "internal error: " + e.message();
  }
  return {};
}

std::string debug_string(const Error& e) {
  using korvex_base::quoted;
  switch (e.kind()) {
    case Error::Kind::Address: return "Address(" + quoted(e.message()) + ")";
    case Error::Kind::Connection: return "Connection(" + quoted(e.message()) + ")";
    case Error::Kind::Timeout: return "Timeout(" + korvex_base::to_string(e.duration()) + ")";
    case Error::Kind::Environment: {
      const auto& env = *e.environment();
      // Doubled braces print as single ones. The code appears by its variant name, such as Busy,
      // where to_string shows BUSY.
      return fmt::format("Environment(EnvironmentError {{ code: {}, message: {}, is_recoverable: {} }})",
                         variant_name(env.code), quoted(env.message), env.is_recoverable);
    }
    case Error::Kind::Model:
      return fmt::format("Model(ModelError {{ message: {}, is_recoverable: {} }})", quoted(e.model()->message),
                         e.model()->is_recoverable);
    case Error::Kind::Server: return "Server(" + quoted(e.message()) + ")";
    case Error::Kind::Internal: return "Internal(" + quoted(e.message()) + ")";
  }
  return {};
}

// Both errors are flattened into text, so the operation's kind, code and recoverable flag can no
// longer be read from the result. Context "run", a 2.5s timeout and a server error "x" give the
// message "run: timeout after 2.5s; close hook failed: server error: x".
Error both_failed(std::string_view context, const Error& operation, const Error& close) {
  return Error::internal(fmt::format("{}: {}; close hook failed: {}", context, to_string(operation), to_string(close)));
}

}  // namespace korvex::error
