// The runtime driver's one error type: what the environment and model sides
// return, what the driver's own checks and deadlines produce, and what a
// route's run hands back. HookError is what an observer hook returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "korvex/error.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_runtime/error_source.hpp"

namespace korvex_runtime {

using korvex_base::Duration;

// A fixed operation name ("env.step"). Built only from string literals, so
// errors can keep a view of it without owning a copy.
class OperationName {
 public:
  consteval OperationName(const char* name) : name_(name) {}
  constexpr std::string_view view() const { return name_; }
  constexpr operator std::string_view() const { return name_; }
  friend constexpr bool operator==(OperationName a, OperationName b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;
};

inline constexpr OperationName kEnvStep{"env.step"};
inline constexpr OperationName kEnvReset{"env.reset"};
inline constexpr OperationName kModelPredict{"model.predict"};

// The reason a hook gives for its failure; displays as that text alone.
struct HookError {
  std::string message;

  friend bool operator==(const HookError&, const HookError&) = default;
};

class RuntimeError {
 public:
  struct InvalidSpec {
    std::string message;
  };
  struct Timeout {
    std::string route;
    std::string component;
    OperationName operation;
    std::int64_t step;
    Duration timeout;
  };
  struct RouteCancelled {
    std::string route;
    std::int64_t step;
    std::string reason;
  };
  struct EnvRpc {
    OperationName operation;
    std::int64_t step;
    std::string message;  // the wrapped error's display text
    ErrorSource source;   // a korvex_grpc::error::Error
    bool recoverable;
  };
  struct ModelRpc {
    std::string endpoint;
    std::string message;  // the wrapped error's display text
    ErrorSource source;   // a korvex::error::Error
    bool recoverable;
  };
  struct RouteIdentity {
    std::string endpoint;
    std::string request_id;
  };
  struct Protocol {
    std::string message;
  };
  struct Hook {
    HookError error;
  };

  enum class Kind : std::uint8_t { InvalidSpec, Timeout, RouteCancelled, EnvRpc, ModelRpc, RouteIdentity, Protocol, Hook };
  using Variant = std::variant<InvalidSpec, Timeout, RouteCancelled, EnvRpc, ModelRpc, RouteIdentity, Protocol, Hook>;

  static RuntimeError invalid_spec(std::string_view message);
  static RuntimeError operation_timeout(std::string_view route, std::string_view component, OperationName operation,
                                        std::int64_t step, Duration timeout);
  static RuntimeError route_cancelled(std::string_view route, std::int64_t step, std::string_view reason);
  static RuntimeError env_rpc_with_recoverability(OperationName operation, std::int64_t step, bool recoverable,
                                                  korvex_grpc::error::Error error);
  static RuntimeError model_rpc_with_recoverability(std::string_view endpoint, bool recoverable,
                                                    korvex::error::Error error);
  static RuntimeError route_identity(std::string_view endpoint, std::string_view request_id);
  static RuntimeError protocol(std::string_view message);
  static RuntimeError hook(HookError error);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const& { return v_; }
  Variant& variant() & { return v_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // Only EnvRpc and ModelRpc carry a flag; every other variant is final.
  bool is_recoverable() const;

 private:
  explicit RuntimeError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

std::string to_string(const HookError& e);
std::string to_string(const RuntimeError& e);

}  // namespace korvex_runtime

template <>
struct fmt::formatter<korvex_runtime::HookError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_runtime::HookError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

template <>
struct fmt::formatter<korvex_runtime::RuntimeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_runtime::RuntimeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_runtime::to_string(e), ctx);
  }
};
