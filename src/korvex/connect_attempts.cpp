/*
 * Words connect failures as endpoint errors: a handshake failure is first tested for a lost
 * connection, whose text becomes a connection error, and otherwise takes the general transport
 * conversion.
 */
#include "korvex/connect_attempts.hpp"

#include <utility>

namespace korvex {

std::optional<error::Error> last_connect_failure(const ConnectAttempts& attempts) {
  auto last = attempts.last_failure();
  if (!last) return std::nullopt;
  return error::from_transport(std::move(*last));
}

error::Error connect_handshake_error(korvex_grpc::error::Error failure, std::string_view address) {
  if (auto lost = korvex_grpc::env::client::handshake_connection_lost(failure, address)) {
    return error::Error::connection(std::move(*lost));
  }
  return error::from_transport(std::move(failure));
}

}  // namespace korvex
