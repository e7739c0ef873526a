#include "korvex/serve_options.hpp"

namespace korvex::serve_options {

korvex_grpc::lifecycle::ServeOptions to_transport(const ServeOptions& options) {
  korvex_grpc::lifecycle::ServeOptions out;
  out.max_concurrent_requests = options.max_concurrent_requests;
  if (options.token && !options.token->empty()) out.token = options.token;
  out.idle_timeout = options.idle_timeout;
  out.drain_timeout = options.drain_timeout;
  out.close_timeout = options.close_timeout;
  out.allow_remote_shutdown = options.allow_remote_shutdown;
  return out;
}

}  // namespace korvex::serve_options
