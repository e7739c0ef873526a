// One unary call on gRPC's callback API awaited on the caller's executor,
// shared by the environment and model clients for their Handshake and
// Shutdown calls.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/env/internal/deferred_release.hpp"

namespace korvex_grpc::env::client {

// One unary call on the callback API, awaited on the caller's executor. An
// abandoned wait cancels the call.
template <typename Request, typename Response, typename Invoke>
asio::awaitable<std::pair<grpc::Status, Response>> unary_call(std::unique_ptr<grpc::ClientContext> context,
                                                              Request request, Invoke invoke) {
  struct Call {
    std::unique_ptr<grpc::ClientContext> context;
    Request request;
    Response response;
    std::atomic<bool> done{false};
  };
  auto call = std::make_shared<Call>();
  call->context = std::move(context);
  call->request = std::move(request);
  auto [tx, rx] = korvex_base::async::make_oneshot<grpc::Status>();
  auto shared_tx = std::make_shared<korvex_base::async::OneshotSender<grpc::Status>>(std::move(tx));
  invoke(call->context.get(), &call->request, &call->response, [call, shared_tx](grpc::Status status) mutable {
    call->done.store(true, std::memory_order_release);
    (void)shared_tx->send(std::move(status));
    // The context may hold the channel's last reference by now.
    release_outside_grpc(std::move(call));
  });
  struct CancelIfAbandoned {
    std::shared_ptr<Call> call;
    ~CancelIfAbandoned() {
      if (!call->done.load(std::memory_order_acquire)) call->context->TryCancel();
    }
  } cancel_if_abandoned{call};
  auto status = co_await rx.receive();
  if (!status) co_return std::pair{grpc::Status(grpc::StatusCode::INTERNAL, "call ended without a status"), Response{}};
  co_return std::pair{std::move(*status), std::move(call->response)};
}

}  // namespace korvex_grpc::env::client
