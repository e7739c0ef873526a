/*
 * Carries errors across the boundary between the model side and the runtime driver in a local run.
 * One function wraps a model-side error with a retry flag; the other turns the driver's error into
 * the type used outside it, preferring the original source where one can be recovered.
 */
#include "korvex_runtime/model/local_errors.hpp"

#include <utility>

namespace korvex_runtime::model {

namespace kerr = korvex::error;

RuntimeError model_rpc(kerr::Error error) {
  // Kinds not listed below stay final, so a new kind is not retried until it gets a case here.
  bool recoverable = false;
  switch (error.kind()) {
    case kerr::Error::Kind::Connection:
    case kerr::Error::Kind::Timeout:
      recoverable = true;
      break;
    case kerr::Error::Kind::Environment:
      recoverable = error.environment()->is_recoverable;
      break;
    case kerr::Error::Kind::Model:
      recoverable = error.model()->is_recoverable;
      break;
    default:
      break;
  }
  return RuntimeError::model_rpc_with_recoverability(kLocalModelComponent, recoverable, std::move(error));
}

kerr::Error run_error(RuntimeError error) {
  // Rendered from the whole driver error, so results built below keep its context instead of just
  // the source's message.
  std::string text = to_string(error);
  if (const auto* timeout = error.get_if<RuntimeError::Timeout>()) return kerr::Error::timeout(timeout->timeout);
  if (const auto* rpc = error.get_if<RuntimeError::ModelRpc>()) {
    // The source is returned as it was, without the wrapper's text or flag.
    if (const auto* source = rpc->source.get<kerr::Error>()) return *source;
    return kerr::Error::model(kerr::ModelError{std::move(text), rpc->recoverable});
  }
  if (const auto* rpc = error.get_if<RuntimeError::EnvRpc>()) {
    if (const auto* source = rpc->source.get<korvex_grpc::error::Error>()) {
      kerr::Error converted = kerr::from_transport(*source);
      switch (converted.kind()) {
        case kerr::Error::Kind::Environment:
          // Code and flag come from the converted error; only the message is replaced by the
          // driver's text.
          return kerr::Error::environment(kerr::EnvironmentError{converted.environment()->code, std::move(text),
                                                                 converted.environment()->is_recoverable});
        case kerr::Error::Kind::Timeout:
          // Carries just the duration, so the rendered text is dropped.
          return kerr::Error::timeout(converted.duration());
        case kerr::Error::Kind::Connection:
          return kerr::Error::connection(std::move(text));
        default:
          break;
      }
    }
    // Also reached from the switch's default: without a more specific kind, the code is Internal
    // and the driver's own flag decides whether a retry is allowed.
    return kerr::Error::environment(kerr::EnvironmentError{kerr::ErrorCode::Internal, std::move(text), rpc->recoverable});
  }
  return kerr::Error::internal(std::move(text));
}

}  // namespace korvex_runtime::model
