/*
 * Turns an exception caught around an environment call into an Internal error that carries the
 * exception's text in its message.
 */
#include "korvex/env/wire/env_adapter.hpp"

#include "korvex_base/exception_text.hpp"

namespace korvex::env::wire {

EnvError env_exception_to_env_error(const std::exception_ptr& ep) {
  return EnvError::make(korvex_grpc::error::EnvErrorCode::Internal,
                        fmt::format("environment call threw: {}", korvex_base::exception_text(ep)));
}

}  // namespace korvex::env::wire
