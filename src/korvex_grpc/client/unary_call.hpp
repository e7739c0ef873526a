// A unary call of a client (handshake, shutdown) on gRPC's sync API, made on
// a short-lived thread of its own (a ProcessThreads thread: an abandoned wait
// must not block the caller) and awaited on the caller's executor, which it
// never blocks. A callback-API call would start gRPC's callback
// polling threads for the rest of the process, and those would then take a
// Join stream's events from the thread waiting for them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_grpc/client/undecodable.hpp"
#include "korvex_grpc/wire/decode.hpp"

namespace korvex_grpc::client {

// Runs `invoke(channel, context, request, &response)` on a thread named
// `thread_name`; an abandoned wait cancels the call. `invoke` must capture
// nothing (it is copied to the call's thread).
template <typename Request, typename Response, typename Invoke>
asio::awaitable<std::pair<grpc::Status, Response>> unary_call(std::shared_ptr<grpc::Channel> channel,
                                                              std::unique_ptr<grpc::ClientContext> context,
                                                              Request request, Invoke invoke,
                                                              std::string_view thread_name) {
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
  try {
    korvex_base::ProcessThreads::start(std::string(thread_name), [call, channel = std::move(channel),
                                                                  tx = std::move(tx), invoke]() mutable {
      grpc::Status status = invoke(channel, call->context.get(), call->request, &call->response);
      call->done.store(true, std::memory_order_release);
      // Everything of gRPC's is let go before the answer is sent: once the
      // caller goes on (and may tear gRPC down), this thread holds nothing.
      channel.reset();
      call.reset();
      (void)tx.send(std::move(status));
    });
  } catch (const std::system_error& e) {
    co_return std::pair{grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("call thread: {}", e.what())),
                        Response{}};
  }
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

// unary_call for the method named `method` ("/package.Service/Method", a
// literal), whose answer is decoded here rather than by gRPC: an answer that
// is not a `Response` (a string field that is not UTF-8, say) fails with
// status INTERNAL and the text a Join reply that cannot be decoded gets
// (undecodable_reply_text, `service` naming the server), where gRPC's own
// decoding would tell UNIMPLEMENTED "No message returned for unary request".
template <typename Request, typename Response>
asio::awaitable<std::pair<grpc::Status, Response>> decoded_unary_call(std::shared_ptr<grpc::Channel> channel,
                                                                      std::unique_ptr<grpc::ClientContext> context,
                                                                      Request request, const char* method,
                                                                      std::string_view service,
                                                                      std::string_view thread_name) {
  auto [status, bytes] = co_await unary_call<Request, grpc::ByteBuffer>(
      std::move(channel), std::move(context), std::move(request),
      [method](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx, const Request& req,
               grpc::ByteBuffer* answer) {
        const grpc::internal::RpcMethod rpc(method, grpc::internal::RpcMethod::NORMAL_RPC, ch);
        return grpc::internal::BlockingUnaryCall<Request, grpc::ByteBuffer, grpc::protobuf::MessageLite,
                                                 grpc::ByteBuffer>(ch.get(), rpc, ctx, req, answer);
      },
      thread_name);
  Response response;
  if (!status.ok()) co_return std::pair{std::move(status), std::move(response)};
  if (auto decoded = korvex_grpc::wire::decode_into(bytes, response); !decoded) {
    co_return std::pair{
        grpc::Status(grpc::StatusCode::INTERNAL, undecodable_reply_text(service, bytes.Length(), decoded.error().message)),
        Response{}};
  }
  co_return std::pair{grpc::Status::OK, std::move(response)};
}

}  // namespace korvex_grpc::client
