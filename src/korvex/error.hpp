// The endpoint error: what remote environments, model clients and servers,
// local runs and address parsing return, and what the Python layer turns into
// exceptions. Every transport error converts into it by one fixed table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_grpc/error.hpp"

namespace korvex::error {

using korvex_base::Duration;

enum class ErrorCode : std::uint8_t {
  Unspecified,
  Timeout,
  InvalidAction,
  NotReady,
  Busy,
  Internal,
  Crashed,
  Cancelled,
  Closed,
};

// "INVALID_ACTION"
std::string_view display_name(ErrorCode c);
// "InvalidAction"
std::string_view variant_name(ErrorCode c);
// The transport code Unsupported has no endpoint counterpart and becomes Internal.
ErrorCode from_transport(korvex_grpc::error::EnvErrorCode c);

struct EnvironmentError {
  ErrorCode code = ErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;

  bool operator==(const EnvironmentError&) const = default;
};

// Debug info is dropped; the recoverable flag is the environment's.
EnvironmentError from_transport(korvex_grpc::error::EnvError e);

// A model failure is told by its text alone.
struct ModelError {
  std::string message;
  bool is_recoverable = false;

  bool operator==(const ModelError&) const = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t { Address, Connection, Timeout, Environment, Model, Server, Internal };

  static Error address(std::string m) { return Error(Kind::Address, std::move(m)); }
  static Error connection(std::string m) { return Error(Kind::Connection, std::move(m)); }
  static Error timeout(Duration d) { return Error(d); }
  static Error environment(EnvironmentError e) { return Error(std::move(e)); }
  static Error model(ModelError e) { return Error(std::move(e)); }
  static Error server(std::string m) { return Error(Kind::Server, std::move(m)); }
  static Error internal(std::string m) { return Error(Kind::Internal, std::move(m)); }

  Kind kind() const { return kind_; }
  // The text of Address, Connection, Server and Internal; empty otherwise.
  const std::string& message() const;
  // Timeout only; zero otherwise.
  Duration duration() const;
  // Environment / Model only; nullptr otherwise.
  const EnvironmentError* environment() const { return std::get_if<EnvironmentError>(&payload_); }
  const ModelError* model() const { return std::get_if<ModelError>(&payload_); }

  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::string m) : kind_(k), payload_(std::move(m)) {}
  explicit Error(Duration d) : kind_(Kind::Timeout), payload_(d) {}
  explicit Error(EnvironmentError e) : kind_(Kind::Environment), payload_(std::move(e)) {}
  explicit Error(ModelError e) : kind_(Kind::Model), payload_(std::move(e)) {}

  Kind kind_;
  std::variant<std::string, Duration, EnvironmentError, ModelError> payload_;
};

// The conversion every endpoint operation applies to a transport failure.
Error from_transport(korvex_grpc::error::Error e);

template <typename T>
tl::expected<T, Error> from_transport(tl::expected<T, korvex_grpc::error::Error> r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return tl::unexpected(from_transport(std::move(r).error()));
}

// "[INVALID_ACTION] bad", "invalid address: ...", "timeout after 2.5s", ...
std::string to_string(const EnvironmentError& e);
std::string to_string(const ModelError& e);
std::string to_string(const Error& e);

// Address("x"), Timeout(2.5s), Environment(EnvironmentError { code: Busy, message: "m", is_recoverable: true })
std::string debug_string(const Error& e);

// An operation's result and its close hook's into one: the value when both
// succeed, the one failure when one fails, and when both fail an Internal
// error "{context}: {operation error}; close hook failed: {close error}".
Error both_failed(std::string_view context, const Error& operation, const Error& close);

template <typename T>
tl::expected<T, Error> join_results(std::string_view context, tl::expected<T, Error> operation,
                                    tl::expected<void, Error> close) {
  if (operation && close) return operation;
  if (!close && !operation) return tl::unexpected(both_failed(context, operation.error(), close.error()));
  if (!close) return tl::unexpected(std::move(close).error());
  return operation;
}

}  // namespace korvex::error

template <>
struct fmt::formatter<korvex::error::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex::error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex::error::to_string(e), ctx);
  }
};
