// A remote Shutdown request, answered the same way by every endpoint: refused
// when the endpoint does not allow it, otherwise the trigger fires with the
// caller's reason.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "korvex/core/v1/core.pb.h"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"

namespace korvex_grpc::server {

// `endpoint` names the kind of endpoint in the refusal ("environment", "model").
// The caller has already checked authorisation and that the request has a base.
grpc::Status answer_remote_shutdown(bool allowed, const lifecycle::ShutdownTrigger& trigger,
                                    const korvex::core::v1::ShutdownRequest& request,
                                    korvex::core::v1::ShutdownResponse& response, std::string_view endpoint);

}  // namespace korvex_grpc::server
