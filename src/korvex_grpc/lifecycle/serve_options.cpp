/*
 * Derives the effective request limit from the options.
 */
#include "korvex_grpc/lifecycle/serve_options.hpp"

#include <algorithm>

namespace korvex_grpc::lifecycle {

std::uint64_t concurrent_request_limit(const ServeOptions& options) {
  // An explicit 0 becomes 1.
  return std::max<std::uint64_t>(options.max_concurrent_requests.value_or(32), 1);
}

}  // namespace korvex_grpc::lifecycle
