// A scripted model endpoint for client tests: a real gRPC server on the sync
// API whose handshake reply and Join answers the test decides (including
// malformed ones, held answers and stream endings), recording every request
// and token it sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "korvex/model/v1/model.grpc.pb.h"
#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/model/client_join.hpp"
#include "korvex_proto/negotiation.hpp"
#include "korvex_proto/service_limits.hpp"

namespace korvex_test {

namespace mv1 = korvex::model::v1;

// What the server does with one Join request: the answers to write now (in
// order), then optionally end the stream with a status.
struct ModelAction {
  std::vector<mv1::JoinResponse> answers;
  std::optional<grpc::Status> end;
};

inline mv1::HandshakeResponse compatible_model_handshake(std::vector<std::string> editions = {}) {
  mv1::HandshakeResponse r;
  r.mutable_base()->set_compatible(true);
  if (editions.empty()) editions = korvex_proto::supported_workflow_editions();
  for (auto& e : editions) r.mutable_base()->add_supported_workflow_editions(e);
  (*r.mutable_base()->mutable_capabilities())["korvex.model.observation_history.v1"] = "true";
  return r;
}

// The plain answer of a route request's kind (a predict answer has no frames).
inline mv1::JoinResponse plain_answer(const mv1::JoinRequest& request) {
  mv1::JoinResponse r;
  r.set_request_id(request.request_id());
  switch (request.kind_case()) {
    case mv1::JoinRequest::kResolveAdapter:
      r.mutable_resolve_adapter();
      break;
    case mv1::JoinRequest::kPredict:
      r.mutable_predict();
      break;
    case mv1::JoinRequest::kResetAdapter:
      r.mutable_reset_adapter();
      break;
    case mv1::JoinRequest::kReleaseAdapter:
      r.mutable_release_adapter();
      break;
    default:
      r.mutable_error()->set_code(mv1::MODEL_ERROR_CODE_UNSUPPORTED);
      r.mutable_error()->set_message("unsupported request");
      break;
  }
  return r;
}

// The runner the model client tests drive their coroutines on. It is never
// destroyed: a gRPC thread that has just woken a waiter may still hold a copy
// of the waiter's executor, and must not outlive the executor's context.
inline AsyncRunner& model_test_runner() {
  static auto* runner = new AsyncRunner(2);
  return *runner;
}

// Waits until the Join stream behind `pending` has ended. The client's pump
// has then written its last event, so a log capture may be torn down without
// a gRPC thread still writing into it.
inline bool wait_stream_end(const std::shared_ptr<korvex_grpc::model::PendingMap>& pending,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pending->end_status()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class FakeModelServer final : public mv1::ModelService::Service {
 public:
  using Responder = std::function<ModelAction(const mv1::JoinRequest&)>;

  FakeModelServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    korvex_proto::apply_message_limits(builder);
    // The client pings every 30 s, also while idle.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("fake model server failed to start");
  }
  ~FakeModelServer() override { stop(); }

  void stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  void set_handshake(mv1::HandshakeResponse r) {
    std::lock_guard l(mu_);
    handshake_ = std::move(r);
  }
  void set_responder(Responder r) {
    std::lock_guard l(mu_);
    responder_ = std::move(r);
  }

  // Writes an answer on the open Join stream; false when none is open.
  bool answer(const mv1::JoinResponse& r) {
    std::lock_guard w(write_mu_);
    std::lock_guard l(mu_);
    if (!stream_) return false;
    return stream_->Write(r);
  }

  std::vector<mv1::JoinRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<std::string> request_ids() const {
    std::lock_guard l(mu_);
    std::vector<std::string> ids;
    for (const auto& r : requests_) ids.push_back(r.request_id());
    return ids;
  }
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
  }
  // "authorization" of every call in arrival order; "<none>" when absent.
  std::vector<std::string> tokens() const {
    std::lock_guard l(mu_);
    return tokens_;
  }
  int join_calls() const {
    std::lock_guard l(mu_);
    return join_calls_;
  }

  grpc::Status Handshake(grpc::ServerContext* ctx, const mv1::HandshakeRequest* request,
                         mv1::HandshakeResponse* response) override {
    std::lock_guard l(mu_);
    record_token(ctx);
    last_handshake_ = *request;
    *response = handshake_;
    return grpc::Status::OK;
  }

  mv1::HandshakeRequest last_handshake() const {
    std::lock_guard l(mu_);
    return last_handshake_;
  }

  grpc::Status Join(grpc::ServerContext* ctx, grpc::ServerReaderWriter<mv1::JoinResponse, mv1::JoinRequest>* stream) override {
    {
      std::lock_guard l(mu_);
      record_token(ctx);
      ++join_calls_;
      stream_ = stream;
    }
    mv1::JoinRequest request;
    grpc::Status outcome = grpc::Status::OK;
    while (stream->Read(&request)) {
      Responder responder;
      {
        std::lock_guard l(mu_);
        requests_.push_back(request);
        responder = responder_;
      }
      cv_.notify_all();
      ModelAction action = responder ? responder(request) : ModelAction{{plain_answer(request)}, std::nullopt};
      {
        std::lock_guard w(write_mu_);
        for (const auto& a : action.answers) stream->Write(a);
      }
      if (action.end) {
        outcome = *action.end;
        break;
      }
    }
    std::lock_guard w(write_mu_);
    std::lock_guard l(mu_);
    stream_ = nullptr;
    return outcome;
  }

 private:
  void record_token(grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    tokens_.push_back(it == ctx->client_metadata().end() ? "<none>" : std::string(it->second.data(), it->second.size()));
  }

  mutable std::mutex mu_;
  std::mutex write_mu_;  // one writer at a time on the stream; taken before mu_
  mutable std::condition_variable_any cv_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  mv1::HandshakeResponse handshake_ = compatible_model_handshake();
  mv1::HandshakeRequest last_handshake_;
  Responder responder_;
  grpc::ServerReaderWriter<mv1::JoinResponse, mv1::JoinRequest>* stream_ = nullptr;
  std::vector<mv1::JoinRequest> requests_;
  std::vector<std::string> tokens_;
  int join_calls_ = 0;
};

}  // namespace korvex_test
