/*
 * Builds the driver's errors and turns them into text. The factories copy text passed as views, so
 * an error does not depend on its caller's buffers, and each wraps one alternative of the variant.
 * For a lower layer's error, the display text is made at construction and the error itself is kept
 * beside it, so callers can still ask for its concrete type.
 */
#include "korvex_runtime/error.hpp"

namespace korvex_runtime {

RuntimeError RuntimeError::invalid_spec(std::string_view message) {
  return RuntimeError(InvalidSpec{std::string(message)});
}

RuntimeError RuntimeError::operation_timeout(std::string_view route, std::string_view component,
                                             OperationName operation, std::int64_t step, Duration timeout) {
  return RuntimeError(Timeout{std::string(route), std::string(component), operation, step, timeout});
}

RuntimeError RuntimeError::route_cancelled(std::string_view route, std::int64_t step, std::string_view reason) {
  return RuntimeError(RouteCancelled{std::string(route), step, std::string(reason)});
}

RuntimeError RuntimeError::env_rpc_with_recoverability(OperationName operation, std::int64_t step, bool recoverable,
                                                       korvex_grpc::error::Error error) {
  // The text must be made first, because the next statement moves the error into the source.
  std::string message = korvex_grpc::error::to_string(error);
  return RuntimeError(EnvRpc{operation, step, std::move(message), ErrorSource(std::move(error)), recoverable});
}

// The source holds a korvex::error::Error here, so asking it for the environment side's error type
// finds nothing.
RuntimeError RuntimeError::model_rpc_with_recoverability(std::string_view endpoint, bool recoverable,
                                                         korvex::error::Error error) {
  std::string message = korvex::error::to_string(error);
  return RuntimeError(
      ModelRpc{std::string(endpoint), std::move(message), ErrorSource(std::move(error)), recoverable});
}

RuntimeError RuntimeError::route_identity(std::string_view endpoint, std::string_view request_id) {
  return RuntimeError(RouteIdentity{std::string(endpoint), std::string(request_id)});
}

RuntimeError RuntimeError::protocol(std::string_view message) { return RuntimeError(Protocol{std::string(message)}); }

RuntimeError RuntimeError::hook(HookError error) { return RuntimeError(Hook{std::move(error)}); }

// The flag is whatever the factory's caller decided. A Timeout answers false, including one from a
// step that ran past its deadline.
bool RuntimeError::is_recoverable() const {
  if (const auto* e = get_if<EnvRpc>()) return e->recoverable;
  if (const auto* e = get_if<ModelRpc>()) return e->recoverable;
  return false;
}

std::string to_string(const HookError& e) { return e.message; }

std::string to_string(const RuntimeError& e) {
  if (const auto* v = e.get_if<RuntimeError::InvalidSpec>())
    return fmt::format("invalid runtime session spec: {}", v->message);
  if (const auto* v = e.get_if<RuntimeError::Timeout>())
    return fmt::format("{} timed out on route {} component {} at runtime step {} after {}", v->operation.view(),
                       v->route, v->component, v->step, v->timeout);
  // Route "r1", step 7 and reason "stop" read "route r1 cancelled at runtime step 7: stop".
  if (const auto* v = e.get_if<RuntimeError::RouteCancelled>())
    return fmt::format("route {} cancelled at runtime step {}: {}", v->route, v->step, v->reason);
  // Uses the stored message rather than the source, so the text stays the same after a caller has
  // taken the source out.
  if (const auto* v = e.get_if<RuntimeError::EnvRpc>())
    return fmt::format(
        "environment {} failed at runtime step {}: {}. If the source is 'transport error: connection closed', the "
        "environment server exited, crashed, or received SIGTERM before replying; inspect the environment container "
        "logs immediately before the runtime error timestamp",
        v->operation.view(), v->step, v->message);
  if (const auto* v = e.get_if<RuntimeError::ModelRpc>())
    return fmt::format("model endpoint {} request failed: {}", v->endpoint, v->message);
  if (const auto* v = e.get_if<RuntimeError::RouteIdentity>())
    return fmt::format("model endpoint {} returned mismatched route identity for request {}", v->endpoint,
                       v->request_id);
  if (const auto* v = e.get_if<RuntimeError::Protocol>()) return fmt::format("protocol error: {}", v->message);
  // Hook is the one alternative left at this point. A new alternative needs its own branch above,
  // or std::get throws here.
  return fmt::format("runtime hook failed: {}", std::get<RuntimeError::Hook>(e.variant()).error.message);
}

}  // namespace korvex_runtime
