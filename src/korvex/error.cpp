#include "korvex/error.hpp"

#include "korvex_base/text.hpp"

namespace korvex::error {

namespace te = korvex_grpc::error;

std::string_view display_name(ErrorCode c) {
  switch (c) {
    case ErrorCode::Unspecified: return "UNSPECIFIED";
    case ErrorCode::Timeout: return "TIMEOUT";
    case ErrorCode::InvalidAction: return "INVALID_ACTION";
    case ErrorCode::NotReady: return "NOT_READY";
    case ErrorCode::Busy: return "BUSY";
    case ErrorCode::Internal: return "INTERNAL";
    case ErrorCode::Crashed: return "CRASHED";
    case ErrorCode::Cancelled: return "CANCELLED";
    case ErrorCode::Closed: return "CLOSED";
  }
  return "UNSPECIFIED";
}

std::string_view variant_name(ErrorCode c) {
  switch (c) {
    case ErrorCode::Unspecified: return "Unspecified";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::InvalidAction: return "InvalidAction";
    case ErrorCode::NotReady: return "NotReady";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::Crashed: return "Crashed";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

ErrorCode from_transport(te::EnvErrorCode c) {
  switch (c) {
    case te::EnvErrorCode::Unspecified: return ErrorCode::Unspecified;
    case te::EnvErrorCode::Timeout: return ErrorCode::Timeout;
    case te::EnvErrorCode::InvalidAction: return ErrorCode::InvalidAction;
    case te::EnvErrorCode::NotReady: return ErrorCode::NotReady;
    case te::EnvErrorCode::Busy: return ErrorCode::Busy;
    case te::EnvErrorCode::Unsupported: return ErrorCode::Internal;
    case te::EnvErrorCode::Internal: return ErrorCode::Internal;
    case te::EnvErrorCode::Crashed: return ErrorCode::Crashed;
    case te::EnvErrorCode::Cancelled: return ErrorCode::Cancelled;
    case te::EnvErrorCode::Closed: return ErrorCode::Closed;
  }
  return ErrorCode::Unspecified;
}

EnvironmentError from_transport(te::EnvError e) {
  return EnvironmentError{from_transport(e.code), std::move(e.message), e.is_recoverable};
}

const std::string& Error::message() const {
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
              return Error::connection(fmt::format("{}: {}", te::status_code_name(v.code), v.message));
            case K::ConnectionClosed:
            case K::MessageTooLarge: return Error::connection(te::to_string(v));
            case K::Io:
            case K::ConnectFailed:
            case K::Unavailable: return Error::connection(std::move(v.message));
          }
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

Error both_failed(std::string_view context, const Error& operation, const Error& close) {
  return Error::internal(fmt::format("{}: {}; close hook failed: {}", context, to_string(operation), to_string(close)));
}

}  // namespace korvex::error
