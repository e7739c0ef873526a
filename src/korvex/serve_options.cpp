/*
 * Converts serving options on a copy, so the caller's record keeps its empty token.
 */
#include "korvex/serve_options.hpp"

namespace korvex::serve_options {

korvex_grpc::lifecycle::ServeOptions to_transport(const ServeOptions& options) {
  korvex_grpc::lifecycle::ServeOptions out = options;
  if (out.token && out.token->empty()) out.token.reset();
  return out;
}

}  // namespace korvex::serve_options
