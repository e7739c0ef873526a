// Both adapters served by the environment server over a Unix socket and
// driven through the generated stub: handshake, reset, step, render, and the
// environment's close after the server has stopped.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "korvex/bound.hpp"
#include "korvex/env/env_test_support.hpp"
#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex/env/wire/env_adapter.hpp"
#include "korvex/env/wire/lane_adapter.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_proto/negotiation.hpp"
#include "support/test_support.hpp"

namespace {

using namespace env_test;
namespace pb = korvex::env::v1;
using korvex::env::lanes::LaneEnv;
using korvex::env::wire::WireEnvAdapter;
using korvex::env::wire::WireLaneAdapter;

using korvex_test::TempDir;

// A served environment and a stub talking to it; the server stops in every
// outcome.
struct Served {
  // Declared first so that it is destroyed last: members go in reverse order, so the directory
  // holding the socket outlives both the stub and the server.
  TempDir dir;
  std::string socket_path;
  std::unique_ptr<korvex_grpc::env::GrpcEnvServer> server;
  std::unique_ptr<pb::EnvService::Stub> stub;

  // The socket is bound before the server starts, and release_fd passes the descriptor from the
  // listener to the server. The environment arrives as a shared pointer, so a test that keeps its
  // own copy can still call the adapter after this object is gone.
  explicit Served(std::shared_ptr<korvex_grpc::env::Environment> env) {
    socket_path = dir.file("env.sock");
    auto listener = korvex::bound::BoundListener::bind({korvex::address::BindAddress::Unix{socket_path}});
    EXPECT_TRUE(listener.has_value());
    auto started = korvex_grpc::env::GrpcEnvServer::start(
        std::move(env), korvex_grpc::ListeningSocket(listener->release_fd()), korvex_grpc::env::EnvServerConfig{});
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    stub = pb::EnvService::NewStub(grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials()));
  }
  ~Served() {
    if (server) server->shutdown("test finished");
  }
};

// The deadline is an absolute time 20 seconds from this call, so a server that stops answering
// fails the test and does not hang it.
void set_deadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
}

// Offers every workflow edition the library supports under the one protocol generation. The
// context is local because a gRPC client context serves a single call and can't be reused.
pb::HandshakeResponse handshake(Served& served) {
  pb::HandshakeRequest request;
  request.mutable_base()->set_protocol_generation("korvex-wire-v1");
  for (const auto& e : korvex_proto::supported_workflow_editions()) {
    request.mutable_base()->add_supported_workflow_editions(e);
  }
  grpc::ClientContext context;
  set_deadline(context);
  pb::HandshakeResponse response;
  auto status = served.stub->Handshake(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// One Join session: each request answered in turn.
class Session {
 public:
  // The deadline has to be set before Join, since the call takes it from the context when it
  // starts. It then covers the whole session, not each request.
  explicit Session(Served& served) {
    set_deadline(context_);
    stream_ = served.stub->Join(&context_);
  }
  // WritesDone tells the server that no more requests follow, the reads run until the stream is
  // exhausted, and only then is Finish called, which waits for the final status. The tests declare
  // the session after Served, so it ends while the server is still running.
  ~Session() {
    stream_->WritesDone();
    pb::JoinResponse drain;
    while (stream_->Read(&drain)) {
    }
    (void)stream_->Finish();
  }
  // Takes the request by value so that the id is stamped on a copy. Ids start at req-1, and the
  // match on the reply's id shows that it belongs to this request. Only one request is outstanding
  // at a time, so a single read is enough.
  pb::JoinResponse ask(pb::JoinRequest request) {
    request.set_request_id("req-" + std::to_string(++n_));
    EXPECT_TRUE(stream_->Write(request));
    pb::JoinResponse response;
    EXPECT_TRUE(stream_->Read(&response));
    EXPECT_EQ(response.request_id(), request.request_id());
    return response;
  }

 private:
  // Must stay declared before the stream: gRPC needs the context to outlive the call made with it,
  // and members are destroyed in reverse order.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::JoinRequest, pb::JoinResponse>> stream_;
  int n_ = 0;
};

// Builds one batch row per action. Without lanes the index list stays empty, which asks for a step
// of the whole vector; with lanes {1} and actions {4}, the single row belongs to lane 1.
pb::JoinRequest step_of(const std::vector<std::int64_t>& actions, const ks::SpaceSpec& space,
                        const std::vector<std::uint32_t>& lanes = {}) {
  std::vector<ks::SpaceValue> values;
  for (auto a : actions) values.push_back(ks::SpaceValue::discrete(a));
  pb::JoinRequest request;
  *request.mutable_step()->mutable_action() = *korvex_grpc::wire::encode_batched_partial_values(values, space);
  for (auto l : lanes) request.mutable_step()->add_env_indices(l);
  return request;
}

TEST(ServedAdapters, ALaneEndpointAnswersOverAUnixSocket) {
  auto journal = std::make_shared<Journal>();
  auto lanes = LaneEnv::create(make_envs(3, journal));
  ASSERT_TRUE(lanes.has_value());
  auto adapter = std::make_shared<WireLaneAdapter>(std::move(*lanes), ks::ValidationPolicy::Warn);
  {
    Served served(adapter);
    auto hello = handshake(served);
    EXPECT_EQ(hello.env_contract().num_envs(), 3u);
    EXPECT_EQ(hello.base().capabilities().at("subset_step"), "true");

    Session session(served);
    pb::JoinRequest reset;
    reset.mutable_reset()->add_seeds(5);
    auto reset_reply = session.ask(reset);
    ASSERT_TRUE(reset_reply.has_reset()) << reset_reply.DebugString();
    auto obs = korvex_grpc::wire::decode_batched_partial_values(&reset_reply.reset().observation(), discrete(1000), 3);
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(discrete_of((*obs)[2]), 2);

    auto step_reply = session.ask(step_of({4}, discrete(1000), {1}));
    ASSERT_TRUE(step_reply.has_step()) << step_reply.DebugString();
    // The reply has a row only for the lane that was named, so the batch is decoded with a count
    // of 1 and lane 1 is found at position 0.
    auto stepped = korvex_grpc::wire::decode_batched_partial_values(&step_reply.step().observation(), discrete(1000), 1);
    ASSERT_TRUE(stepped.has_value());
    EXPECT_EQ(discrete_of((*stepped)[0]), 104);
    EXPECT_EQ(step_reply.step().env_indices_size(), 1);

    pb::JoinRequest render;
    render.mutable_render()->add_env_indices(2);
    auto render_reply = session.ask(render);
    ASSERT_TRUE(render_reply.has_render());
    EXPECT_EQ(render_reply.render().frame()[0], '\2');
  }
  // The inner block has already ended the session and stopped the server. The test's own pointer
  // keeps the adapter alive, so close is called on it directly, and the journal then shows one
  // close for each of the three lanes.
  auto closed = run_sync(adapter->close());
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(journal->of_kind("close").size(), 3u);
}

TEST(ServedAdapters, AVectorEndpointAnswersOverAUnixSocket) {
  auto calls = std::make_shared<std::vector<TestVectorEnv::Record>>();
  auto adapter = std::make_shared<WireEnvAdapter<std::unique_ptr<TestVectorEnv>>>(
      std::make_unique<TestVectorEnv>(2, calls), ks::ValidationPolicy::Warn);
  {
    Served served(adapter);
    auto hello = handshake(served);
    EXPECT_EQ(hello.env_contract().num_envs(), 2u);
    EXPECT_TRUE(hello.base().capabilities().empty());

    Session session(served);
    auto reset_reply = session.ask([] {
      pb::JoinRequest r;
      // Calling mutable_reset without setting anything marks the reset as present, so the server
      // sees a reset with no seeds and no lanes.
      r.mutable_reset();
      return r;
    }());
    ASSERT_TRUE(reset_reply.has_reset()) << reset_reply.DebugString();

    auto step_reply = session.ask(step_of({3, 4}, discrete(5)));
    ASSERT_TRUE(step_reply.has_step()) << step_reply.DebugString();
    EXPECT_EQ(step_reply.step().rewards_size(), 2);

    // The lockstep endpoint refuses a step naming lanes before calling the environment.
    auto refused = session.ask(step_of({3}, discrete(5), {0}));
    // The refusal comes back as an ordinary reply carrying the request's id; ask would have failed
    // its read if the stream had been ended instead.
    ASSERT_TRUE(refused.has_error()) << refused.DebugString();
  }
  // One record for the reset and one for the first step; a third would mean that the refused step
  // reached the environment.
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[1].actions, (std::vector<std::int64_t>{3, 4}));
  auto closed = run_sync(adapter->close());
  ASSERT_TRUE(closed.has_value());
}

}  // namespace
