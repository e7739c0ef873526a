// The standard gRPC health service (grpc.health.v1.Health: Check and Watch)
// written by hand on the asynchronous generic API, beside a server's own
// services on its completion queue. The server as a whole (the empty service
// name) answers SERVING for as long as the server runs; nothing else is
// registered and the status never changes, not even while the server drains.
// Methods no service of the server knows are answered UNIMPLEMENTED.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "korvex_grpc/server/live_calls.hpp"

namespace korvex_grpc::model {

inline constexpr std::string_view kHealthCheckMethod = "/grpc.health.v1.Health/Check";
inline constexpr std::string_view kHealthWatchMethod = "/grpc.health.v1.Health/Watch";

// grpc.health.v1.HealthCheckResponse.ServingStatus
enum class ServingStatus : int { Unknown = 0, Serving = 1, NotServing = 2, ServiceUnknown = 3 };

// The `service` field of a HealthCheckRequest, or none when the bytes are not
// one.
std::optional<std::string> decode_health_request(std::string_view bytes);
std::string encode_health_response(ServingStatus status);

class HealthService {
 public:
  HealthService();
  ~HealthService();
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // Registered with the builder before the server is built.
  grpc::AsyncGenericService& generic() { return generic_; }

  // Asks for calls one after another on `cq`, until the server shuts down.
  void accept(grpc::ServerCompletionQueue& cq, std::shared_ptr<server::LiveCalls> calls);

  // The server is stopping: open Watch calls end (status UNAVAILABLE), and
  // later ones end as soon as they have their first answer.
  void end_watches();

  struct Shared;

 private:
  grpc::AsyncGenericService generic_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvex_grpc::model
