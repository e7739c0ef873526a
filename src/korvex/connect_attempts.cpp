#include "korvex/connect_attempts.hpp"

#include <utility>

namespace korvex {

std::optional<error::Error> last_connect_failure(const ConnectAttempts& attempts) {
  auto last = attempts.last_failure();
  if (!last) return std::nullopt;
  return error::from_transport(std::move(*last));
}

}  // namespace korvex
