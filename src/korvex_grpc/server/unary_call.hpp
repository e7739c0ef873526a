// One unary call of a service on gRPC's asynchronous API: asked for, answered
// on the poller thread (the answers never wait), finished, then gone. Each
// arrival asks for the next call of its method.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "korvex_grpc/server/completion_queue.hpp"
#include "korvex_grpc/wire/decode.hpp"

namespace korvex_grpc::server {

template <typename Request, typename Response>
class UnaryCall final : public CompletionTag {
 public:
  using RequestFn =
      std::function<void(grpc::ServerContext*, Request*, grpc::ServerAsyncResponseWriter<Response>*, void* tag)>;
  using AnswerFn = std::function<grpc::Status(const grpc::ServerContextBase&, const Request&, Response&)>;

  static void accept(std::shared_ptr<const RequestFn> request, std::shared_ptr<const AnswerFn> answer) {
    auto* call = new UnaryCall(std::move(request), std::move(answer));
    (*call->request_)(&call->context_, &call->request_message_, &call->writer_, call);
  }

  void proceed(bool ok) override {
    // A finished call, or a request the stopping server will not fill.
    if (finishing_ || !ok) {
      delete this;
      return;
    }
    accept(request_, answer_);
    finishing_ = true;
    const grpc::Status status = (*answer_)(context_, request_message_, response_);
    if (status.ok()) {
      writer_.Finish(response_, status, this);
    } else {
      writer_.FinishWithError(status, this);
    }
  }

 private:
  UnaryCall(std::shared_ptr<const RequestFn> request, std::shared_ptr<const AnswerFn> answer)
      : request_(std::move(request)), answer_(std::move(answer)) {}

  std::shared_ptr<const RequestFn> request_;
  std::shared_ptr<const AnswerFn> answer_;
  grpc::ServerContext context_;
  Request request_message_;
  Response response_;
  grpc::ServerAsyncResponseWriter<Response> writer_{&context_};
  bool finishing_ = false;
};

// Serves one unary method of `service` on `cq`, one call after another:
// `request` is the method's generated Request member, and `answer(*core,
// context, request, response)` answers each call.
template <typename Service, typename Method, typename Request, typename Response, typename Core, typename Answer>
void serve_unary(Service& service,
                 void (Method::*request)(grpc::ServerContext*, Request*, grpc::ServerAsyncResponseWriter<Response>*,
                                         grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
                 grpc::ServerCompletionQueue& cq, std::shared_ptr<Core> core, Answer answer) {
  using Call = UnaryCall<Request, Response>;
  Call::accept(std::make_shared<const typename Call::RequestFn>(
                   [&service, request, &cq](grpc::ServerContext* context, Request* message,
                                            grpc::ServerAsyncResponseWriter<Response>* writer, void* tag) {
                     (service.*request)(context, message, writer, &cq, &cq, tag);
                   }),
               std::make_shared<const typename Call::AnswerFn>(
                   [core = std::move(core), answer](const grpc::ServerContextBase& context, const Request& message,
                                                    Response& response) { return answer(*core, context, message, response); }));
}

// One unary call served on raw bytes, so its request is decoded with the
// protocol's checks: a request that does not decode is answered INTERNAL with
// the decode error's text, naming the field at fault.
template <typename Request, typename Response>
class RawUnaryCall final : public CompletionTag {
 public:
  using RequestFn = std::function<void(grpc::ServerContext*, grpc::ByteBuffer*,
                                       grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>*, void* tag)>;
  using AnswerFn = std::function<grpc::Status(const grpc::ServerContextBase&, const Request&, Response&)>;

  static void accept(std::shared_ptr<const RequestFn> request, std::shared_ptr<const AnswerFn> answer) {
    auto* call = new RawUnaryCall(std::move(request), std::move(answer));
    (*call->request_)(&call->context_, &call->request_bytes_, &call->writer_, call);
  }

  void proceed(bool ok) override {
    if (finishing_ || !ok) {
      delete this;
      return;
    }
    accept(request_, answer_);
    finishing_ = true;
    Request request;
    if (auto decoded = wire::decode_into(request_bytes_, request); !decoded) {
      writer_.FinishWithError(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message), this);
      return;
    }
    Response response;
    grpc::Status status = (*answer_)(context_, request, response);
    bool own = false;
    if (status.ok()) status = grpc::SerializationTraits<Response>::Serialize(response, &response_bytes_, &own);
    if (status.ok()) {
      writer_.Finish(response_bytes_, status, this);
    } else {
      writer_.FinishWithError(status, this);
    }
  }

 private:
  RawUnaryCall(std::shared_ptr<const RequestFn> request, std::shared_ptr<const AnswerFn> answer)
      : request_(std::move(request)), answer_(std::move(answer)) {}

  std::shared_ptr<const RequestFn> request_;
  std::shared_ptr<const AnswerFn> answer_;
  grpc::ServerContext context_;
  grpc::ByteBuffer request_bytes_;
  grpc::ByteBuffer response_bytes_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> writer_{&context_};
  bool finishing_ = false;
};

// serve_unary for a method the service serves raw (its generated
// WithRawMethod_ Request member), decoding `Request` and encoding `Response`.
template <typename Request, typename Response, typename Service, typename Method, typename Core, typename Answer>
void serve_raw_unary(Service& service,
                     void (Method::*request)(grpc::ServerContext*, grpc::ByteBuffer*,
                                             grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>*, grpc::CompletionQueue*,
                                             grpc::ServerCompletionQueue*, void*),
                     grpc::ServerCompletionQueue& cq, std::shared_ptr<Core> core, Answer answer) {
  using Call = RawUnaryCall<Request, Response>;
  Call::accept(std::make_shared<const typename Call::RequestFn>(
                   [&service, request, &cq](grpc::ServerContext* context, grpc::ByteBuffer* message,
                                            grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>* writer, void* tag) {
                     (service.*request)(context, message, writer, &cq, &cq, tag);
                   }),
               std::make_shared<const typename Call::AnswerFn>(
                   [core = std::move(core), answer](const grpc::ServerContextBase& context, const Request& message,
                                                    Response& response) { return answer(*core, context, message, response); }));
}

}  // namespace korvex_grpc::server
