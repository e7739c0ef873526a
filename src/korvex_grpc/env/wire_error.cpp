#include "korvex_grpc/env/wire_error.hpp"

#include "korvex_base/text.hpp"

namespace korvex_grpc::env::wire {

error::EnvError proto_error_to_env_error(const korvex::env::v1::EnvError& wire) {
  error::EnvError e;
  e.code = error::env_error_code_from_wire(static_cast<std::int32_t>(wire.code()));
  // The peer wrote the message: it reaches exceptions and replies with what
  // would act on a terminal escaped and each further line marked as its own.
  e.message = korvex_base::escaped_lines(korvex_base::shortened(wire.message(), korvex_base::kShownMessageLimit));
  e.is_recoverable = wire.is_recoverable();
  if (!wire.debug_info().empty()) e.debug_info = wire.debug_info();
  return e;
}

korvex::env::v1::EnvError env_error_to_proto(const error::EnvError& e) {
  korvex::env::v1::EnvError wire;
  wire.set_code(static_cast<korvex::env::v1::EnvErrorCode>(error::wire_number(e.code)));
  wire.set_message(e.message);
  wire.set_is_recoverable(e.is_recoverable);
  if (e.debug_info) wire.set_debug_info(*e.debug_info);
  return wire;
}

}  // namespace korvex_grpc::env::wire
