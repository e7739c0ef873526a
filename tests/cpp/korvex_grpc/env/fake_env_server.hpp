// A scripted environment endpoint for client tests: a real gRPC server on the
// callback API whose handshake reply, Join answers, refusals and stream
// endings the test decides, recording every request and token it sees.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex_proto/negotiation.hpp"
#include "korvex_proto/service_limits.hpp"

namespace korvex_test {

namespace v1 = korvex::env::v1;

// A contract whose spaces are present (their contents do not matter here).
inline korvex::core::v1::EnvContract minimal_contract(std::uint32_t num_envs = 4) {
  korvex::core::v1::EnvContract c;
  c.mutable_spec()->set_id("Fake-v0");
  c.mutable_spec()->mutable_observation_space()->set_dtype(korvex::spaces::v1::DTYPE_FLOAT32);
  c.mutable_spec()->mutable_action_space()->set_dtype(korvex::spaces::v1::DTYPE_INT64);
  c.set_num_envs(num_envs);
  return c;
}

inline v1::HandshakeResponse compatible_handshake(std::uint32_t num_envs = 4) {
  v1::HandshakeResponse r;
  r.mutable_base()->set_compatible(true);
  for (auto& e : korvex_proto::supported_workflow_editions()) r.mutable_base()->add_supported_workflow_editions(e);
  *r.mutable_env_contract() = minimal_contract(num_envs);
  return r;
}

// The answer an endpoint would give, echoing the request id.
inline v1::JoinResponse echo_answer(const v1::JoinRequest& request) {
  v1::JoinResponse r;
  r.set_request_id(request.request_id());
  switch (request.kind_case()) {
    case v1::JoinRequest::kReset:
      r.mutable_reset();
      break;
    case v1::JoinRequest::kStep:
      r.mutable_step()->add_rewards(1.0);
      break;
    case v1::JoinRequest::kRender:
      r.mutable_render()->set_frame("png");
      break;
    case v1::JoinRequest::kClose:
      r.mutable_close()->add_final_episodes()->set_episode_id("final");
      break;
    default:
      r.mutable_error()->set_code(v1::ENV_ERROR_CODE_UNSUPPORTED);
      r.mutable_error()->set_message("empty request");
      break;
  }
  return r;
}

class FakeEnvServer final : public v1::EnvService::CallbackService {
 public:
  // Answers a request now, or returns none to leave it unanswered.
  using Responder = std::function<std::optional<v1::JoinResponse>(const v1::JoinRequest&)>;

  // `address`: "127.0.0.1:0" or "unix:/abs/path".
  explicit FakeEnvServer(std::string address = "127.0.0.1:0") {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
    korvex_proto::apply_message_limits(builder);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("fake env server failed to start on " + address);
  }

  ~FakeEnvServer() override { stop(); }

  void stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }

  int port() const { return port_; }
  std::string tcp_address() const { return "127.0.0.1:" + std::to_string(port_); }

  // --- script -------------------------------------------------------------

  void set_handshake(v1::HandshakeResponse r) {
    std::lock_guard l(mu_);
    handshake_ = std::move(r);
  }
  void set_handshake_status(grpc::Status s) {
    std::lock_guard l(mu_);
    handshake_status_ = std::move(s);
  }
  void set_shutdown(v1::ShutdownResponse r) {
    std::lock_guard l(mu_);
    shutdown_ = std::move(r);
  }
  void set_responder(Responder r) {
    std::lock_guard l(mu_);
    responder_ = std::move(r);
  }
  // Leaves every request unanswered until the test answers it.
  void hold_answers() {
    set_responder([](const v1::JoinRequest&) { return std::nullopt; });
  }
  // Refuses the next `count` Join calls with the status.
  void refuse_joins(grpc::Status s, int count = 1) {
    std::lock_guard l(mu_);
    refusal_ = std::move(s);
    refusals_left_ = count;
  }
  // While paused the session reads nothing, so the client's writes back up.
  void pause_reading(bool paused);

  // Writes an answer on the open session; false when none is open.
  bool answer(v1::JoinResponse r);
  // Ends the open session with the status; false when none is open.
  bool finish(grpc::Status s);

  // --- observations --------------------------------------------------------

  int join_calls() const {
    std::lock_guard l(mu_);
    return join_calls_;
  }
  std::vector<v1::JoinRequest> requests() const {
    std::lock_guard l(mu_);
    return {requests_.begin(), requests_.end()};
  }
  // Waits until at least `n` Join requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
  }
  // Waits until the open session (if any) has ended.
  bool wait_session_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return session_ == nullptr; });
  }
  // The "authorization" values of every call, in arrival order ("<none>"
  // when absent).
  std::vector<std::string> tokens() const {
    std::lock_guard l(mu_);
    return tokens_;
  }
  int handshakes() const {
    std::lock_guard l(mu_);
    return handshakes_;
  }
  int shutdowns() const {
    std::lock_guard l(mu_);
    return shutdowns_;
  }

  // --- service --------------------------------------------------------------

  grpc::ServerUnaryReactor* Handshake(grpc::CallbackServerContext* ctx, const v1::HandshakeRequest*,
                                      v1::HandshakeResponse* response) override {
    auto* reactor = ctx->DefaultReactor();
    std::lock_guard l(mu_);
    record_token(ctx);
    ++handshakes_;
    if (!handshake_status_.ok()) {
      reactor->Finish(handshake_status_);
    } else {
      *response = handshake_;
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const v1::ShutdownRequest* request,
                                     v1::ShutdownResponse* response) override {
    auto* reactor = ctx->DefaultReactor();
    std::lock_guard l(mu_);
    record_token(ctx);
    ++shutdowns_;
    last_shutdown_reason_ = request->has_base() ? request->base().reason() : "<no base>";
    *response = shutdown_;
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  std::string last_shutdown_reason() const {
    std::lock_guard l(mu_);
    return last_shutdown_reason_;
  }

  grpc::ServerBidiReactor<v1::JoinRequest, v1::JoinResponse>* Join(grpc::CallbackServerContext* ctx) override;

 private:
  class Session;

  void record_token(grpc::CallbackServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    tokens_.push_back(it == ctx->client_metadata().end() ? std::string("<none>")
                                                         : std::string(it->second.data(), it->second.size()));
  }

  // Recursive: gRPC may run a reaction on the thread that starts an
  // operation, and operations are started under this lock.
  mutable std::recursive_mutex mu_;
  mutable std::condition_variable_any cv_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  v1::HandshakeResponse handshake_ = compatible_handshake();
  grpc::Status handshake_status_ = grpc::Status::OK;
  v1::ShutdownResponse shutdown_;
  std::string last_shutdown_reason_;
  Responder responder_ = [](const v1::JoinRequest& r) { return std::optional(echo_answer(r)); };
  grpc::Status refusal_;
  int refusals_left_ = 0;
  bool paused_ = false;
  int join_calls_ = 0;
  int handshakes_ = 0;
  int shutdowns_ = 0;
  std::deque<v1::JoinRequest> requests_;
  std::vector<std::string> tokens_;
  Session* session_ = nullptr;  // guarded by mu_
};

// One Join session: reads requests, answers through the responder, writes
// one answer at a time. Deleted by gRPC's OnDone.
class FakeEnvServer::Session final : public grpc::ServerBidiReactor<v1::JoinRequest, v1::JoinResponse> {
 public:
  explicit Session(FakeEnvServer* server) : server_(server) { StartRead(&in_); }

  // Called with the server's mutex held.
  void write_locked(v1::JoinResponse r) {
    if (finished_) return;
    out_.push_back(std::move(r));
    if (!writing_) start_next_write_locked();
  }
  void finish_locked(grpc::Status s) {
    if (finished_) return;
    final_ = std::move(s);
    finishing_ = true;
    if (!writing_) {
      finished_ = true;
      Finish(final_);
    }
  }
  void resume_locked() {
    if (read_parked_) {
      read_parked_ = false;
      StartRead(&in_);
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard l(server_->mu_);
    if (!ok) {
      // The client ended its side: end the session as a server would.
      finish_locked(grpc::Status::OK);
      return;
    }
    server_->requests_.push_back(in_);
    server_->cv_.notify_all();
    if (auto answer = server_->responder_(in_)) write_locked(std::move(*answer));
    if (server_->paused_) {
      read_parked_ = true;
    } else {
      StartRead(&in_);
    }
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard l(server_->mu_);
    writing_ = false;
    if (!ok) out_.clear();
    if (!out_.empty() && !finishing_) {
      start_next_write_locked();
    } else if (finishing_ && !finished_) {
      finished_ = true;
      Finish(final_);
    }
  }

  void OnCancel() override {
    std::lock_guard l(server_->mu_);
    finish_locked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard l(server_->mu_);
      if (server_->session_ == this) server_->session_ = nullptr;
      server_->cv_.notify_all();
    }
    delete this;
  }

 private:
  void start_next_write_locked() {
    current_ = std::move(out_.front());
    out_.pop_front();
    writing_ = true;
    StartWrite(&current_);
  }

  FakeEnvServer* server_;
  v1::JoinRequest in_;
  v1::JoinResponse current_;
  std::deque<v1::JoinResponse> out_;
  bool writing_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  bool read_parked_ = false;
  grpc::Status final_;
};

class RefusedJoin final : public grpc::ServerBidiReactor<v1::JoinRequest, v1::JoinResponse> {
 public:
  explicit RefusedJoin(grpc::Status s) { Finish(std::move(s)); }
  void OnDone() override { delete this; }
};

inline grpc::ServerBidiReactor<v1::JoinRequest, v1::JoinResponse>* FakeEnvServer::Join(
    grpc::CallbackServerContext* ctx) {
  std::lock_guard l(mu_);
  record_token(ctx);
  ++join_calls_;
  if (refusals_left_ > 0) {
    --refusals_left_;
    return new RefusedJoin(refusal_);
  }
  auto* session = new Session(this);
  session_ = session;
  return session;
}

inline void FakeEnvServer::pause_reading(bool paused) {
  std::lock_guard l(mu_);
  paused_ = paused;
  if (!paused && session_) session_->resume_locked();
}

inline bool FakeEnvServer::answer(v1::JoinResponse r) {
  std::lock_guard l(mu_);
  if (!session_) return false;
  session_->write_locked(std::move(r));
  return true;
}

inline bool FakeEnvServer::finish(grpc::Status s) {
  std::lock_guard l(mu_);
  if (!session_) return false;
  session_->finish_locked(std::move(s));
  return true;
}

}  // namespace korvex_test
