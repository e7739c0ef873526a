#include "korvex_grpc/server/shutdown_answer.hpp"

#include <string>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_grpc::server {

grpc::Status answer_remote_shutdown(bool allowed, const lifecycle::ShutdownTrigger& trigger,
                                    const korvex::core::v1::ShutdownRequest& request,
                                    korvex::core::v1::ShutdownResponse& response, std::string_view endpoint) {
  if (!allowed) {
    response.set_accepted(false);
    response.set_message(fmt::format("remote shutdown is disabled for this {} endpoint", endpoint));
    return grpc::Status::OK;
  }
  // The peer's reason goes into our log lines and back in the reply: shown
  // with what would act on a terminal escaped.
  const std::string reason = korvex_base::escaped_in_place(korvex_base::shortened(request.reason()));
  trigger.trigger(reason.empty() ? std::string("remote shutdown") : reason);
  response.set_accepted(true);
  response.set_message(reason.empty() ? std::string("shutdown accepted") : fmt::format("shutdown accepted: {}", reason));
  return grpc::Status::OK;
}

}  // namespace korvex_grpc::server
