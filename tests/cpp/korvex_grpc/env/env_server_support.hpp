// Test support for the environment server: a small Environment whose timing,
// replies and lane behaviour the tests control and observe, listening sockets
// on 127.0.0.1 port 0 and in a temp folder, and a blocking Join client over
// the generated stub.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>

#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/env/episode_tracker.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/listening_socket.hpp"
#include "support/test_support.hpp"

namespace korvex_grpc::env::testing {

namespace pb = korvex::env::v1;
using Clock = std::chrono::steady_clock;

struct OpRecord {
  std::string kind;
  std::vector<std::uint32_t> lanes;
  Clock::time_point start;
  Clock::time_point end;
};

// Each lane runs its work in the order operations start (a FIFO lock per
// lane), as lane endpoints do. Delays are timers, so nothing blocks.
class TestEnv final : public Environment {
 public:
  struct Options {
    std::size_t num_envs = 2;
    bool steps_lanes = false;
    korvex_spaces::AutoresetMode autoreset = korvex_spaces::AutoresetMode::DISABLED;
  };

  explicit TestEnv(Options options) : options_(options), lanes_(options.num_envs) {
    contract_.id = "TestEnv-v0";
    contract_.render_mode = "rgb_array";
    contract_.num_envs = 0;  // the server reports the lane count itself
    contract_.autoreset_mode = options.autoreset;
  }

  // Time spent holding the lanes.
  std::atomic<int> step_delay_ms{0};
  std::atomic<int> reset_delay_ms{0};
  std::atomic<int> render_delay_ms{0};
  // Time spent after the lanes are released, before the reply is returned.
  std::atomic<int> reset_return_delay_ms{0};
  // Rewards per step reply; -1: one per stepped lane.
  std::atomic<int> rewards_len{-1};
  std::atomic<bool> terminate_all{false};
  // Set before the first step: every step fails with it.
  std::optional<error::EnvError> step_failure;

  const korvex_spaces::EnvContract& contract() const override { return contract_; }
  std::size_t num_envs() const override { return options_.num_envs; }
  bool steps_lanes() const override { return options_.steps_lanes; }

  EnvOperation<pb::ResetResponse> reset(pb::ResetRequest request) override {
    auto lanes = request_lanes(std::vector<std::uint32_t>(request.env_indices().begin(), request.env_indices().end()),
                               options_.num_envs);
    co_await on_lanes(std::string("reset"), lanes, reset_delay_ms.load());
    co_await sleep(reset_return_delay_ms.load());
    pb::ResetResponse response;
    (*response.mutable_infos()->mutable_entries())["lanes"].set_integer(static_cast<std::int64_t>(lanes.size()));
    co_return EnvReply<pb::ResetResponse>{std::move(response), phases(5)};
  }

  EnvOperation<pb::StepResponse> step(pb::StepRequest request) override {
    auto lanes = request_lanes(std::vector<std::uint32_t>(request.env_indices().begin(), request.env_indices().end()),
                               options_.num_envs);
    co_await on_lanes(std::string("step"), lanes, step_delay_ms.load());
    if (step_failure) co_return tl::unexpected(*step_failure);
    pb::StepResponse response;
    const int n = rewards_len.load() < 0 ? static_cast<int>(lanes.size()) : rewards_len.load();
    for (int i = 0; i < n; ++i) response.add_rewards(1.0);
    if (terminate_all.load()) response.set_terminated_mask(std::string(lanes.size(), '\1'));
    // Whatever an environment claims here never reaches the client.
    auto* bogus = response.add_completed_episodes();
    bogus->set_episode_id("made-up-by-env");
    co_return EnvReply<pb::StepResponse>{std::move(response), phases(7)};
  }

  EnvOperation<pb::RenderResponse> render(pb::RenderRequest request) override {
    std::vector<std::uint32_t> lane_zero(1, 0);
    co_await on_lanes(std::string("render"), std::move(lane_zero), render_delay_ms.load());
    pb::RenderResponse response;
    response.set_frame(std::string("png-bytes"));
    response.set_format(pb::RENDER_FORMAT_PNG);
    co_return EnvReply<pb::RenderResponse>{std::move(response), phases(3)};
  }

  asio::awaitable<tl::expected<FinalEpisodes, error::EnvError>> close() override { co_return FinalEpisodes{}; }

  std::vector<OpRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  const OpRecord* find(const std::string& kind, std::size_t nth = 0) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.kind == kind && nth-- == 0) return &r;
    }
    return nullptr;
  }
  int max_concurrent() const { return max_running_.load(); }
  // Operations holding their lanes now.
  int running() const { return running_.load(); }

 private:
  static asio::awaitable<void> sleep(int ms) {
    if (ms <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }

  static korvex_proto::EndpointPhases phases(std::uint64_t user_ns) {
    korvex_proto::EndpointPhases p;
    p.user_ns = user_ns;
    return p;
  }

  asio::awaitable<void> on_lanes(std::string kind, std::vector<std::uint32_t> lanes, int delay_ms) {
    std::sort(lanes.begin(), lanes.end());
    std::vector<korvex_base::async::AsyncMutex::Guard> held;
    for (auto lane : lanes) held.push_back(co_await lanes_[lane].lock());
    const auto start = Clock::now();
    int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    co_await sleep(delay_ms);
    --running_;
    std::lock_guard lock(mu_);
    records_.push_back({std::move(kind), std::move(lanes), start, Clock::now()});
  }

  Options options_;
  korvex_spaces::EnvContract contract_;
  std::vector<korvex_base::async::AsyncMutex> lanes_;
  mutable std::mutex mu_;
  std::vector<OpRecord> records_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

// A socket listening on 127.0.0.1 port 0, and the port it got.
inline std::pair<ListeningSocket, int> listen_tcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return {ListeningSocket(fd), ntohs(address.sin_port)};
}

inline ListeningSocket listen_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string p = path.string();
  EXPECT_LT(p.size(), sizeof address.sun_path);
  std::copy(p.begin(), p.end(), address.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  return ListeningSocket(fd);
}

using korvex_test::TempDir;

// A running server on 127.0.0.1 (or a Unix socket) and a channel to it. The
// server stops when this goes away, however the test ended.
struct Served {
  std::shared_ptr<TestEnv> env;
  std::unique_ptr<GrpcEnvServer> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::EnvService::Stub> stub;

  static Served start(TestEnv::Options env_options, EnvServerConfig config = {},
                      const std::filesystem::path* unix_path = nullptr,
                      grpc::ChannelArguments channel_args = grpc::ChannelArguments()) {
    Served s;
    s.env = std::make_shared<TestEnv>(env_options);
    std::string target;
    ListeningSocket socket;
    if (unix_path != nullptr) {
      socket = listen_unix(*unix_path);
      target = "unix:" + unix_path->string();
    } else {
      auto [tcp, port] = listen_tcp();
      socket = std::move(tcp);
      target = "127.0.0.1:" + std::to_string(port);
    }
    auto server = GrpcEnvServer::start(s.env, std::move(socket), std::move(config));
    EXPECT_TRUE(server.has_value());
    if (server) s.server = std::move(*server);
    s.channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_args);
    s.stub = pb::EnvService::NewStub(s.channel);
    return s;
  }
};

inline void set_deadline(grpc::ClientContext& context, std::chrono::milliseconds ms = std::chrono::seconds(10)) {
  context.set_deadline(std::chrono::system_clock::now() + ms);
}

// One Join stream driven with blocking calls.
class JoinClient {
 public:
  explicit JoinClient(pb::EnvService::Stub& stub, std::string token = {}) {
    if (!token.empty()) context_.AddMetadata("authorization", token);
    set_deadline(context_, std::chrono::seconds(30));
    stream_ = stub.Join(&context_);
  }

  bool send(pb::JoinRequest request) { return stream_->Write(request); }
  std::optional<pb::JoinResponse> receive() {
    pb::JoinResponse response;
    if (!stream_->Read(&response)) return std::nullopt;
    return response;
  }
  // The next `n` replies in the order they arrive; fewer when the stream ends.
  std::vector<pb::JoinResponse> receive_n(std::size_t n) {
    std::vector<pb::JoinResponse> replies;
    while (replies.size() < n) {
      auto reply = receive();
      if (!reply) break;
      replies.push_back(std::move(*reply));
    }
    EXPECT_EQ(replies.size(), n);
    return replies;
  }
  pb::JoinResponse call(pb::JoinRequest request) {
    EXPECT_TRUE(send(std::move(request)));
    auto response = receive();
    EXPECT_TRUE(response.has_value());
    return response.value_or(pb::JoinResponse());
  }
  // Closes our side, drains what is left and returns the call's status.
  grpc::Status close(std::vector<pb::JoinResponse>* rest = nullptr) {
    stream_->WritesDone();
    pb::JoinResponse response;
    while (stream_->Read(&response)) {
      if (rest) rest->push_back(response);
    }
    return stream_->Finish();
  }
  // Drains without closing our side.
  grpc::Status finish() {
    pb::JoinResponse response;
    while (stream_->Read(&response)) {
    }
    return stream_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::JoinRequest, pb::JoinResponse>> stream_;
};

// Join calls opened together and left waiting, none of them sending
// anything: when and how the server ended each. They share one completion
// queue, so hundreds of them cost no thread each.
class WaitingJoins {
 public:
  struct Ended {
    grpc::StatusCode code;
    std::string message;
    Clock::time_point at;
  };

  WaitingJoins(pb::EnvService::Stub& stub, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto call = std::make_unique<Call>();
      set_deadline(call->context, std::chrono::seconds(30));
      call->stream = stub.PrepareAsyncJoin(&call->context, &cq_);
      call->stream->StartCall(tag(i, false));
      call->stream->Finish(&call->status, tag(i, true));
      calls_.push_back(std::move(call));
    }
    drain_ = std::thread([this] {
      void* t = nullptr;
      bool ok = false;
      while (cq_.Next(&t, &ok)) {
        const auto value = reinterpret_cast<std::uintptr_t>(t);
        if ((value & 1) == 0) continue;  // a start
        std::lock_guard lock(mu_);
        auto& call = *calls_[(value >> 1) - 1];
        ended_.push_back({call.status.error_code(), call.status.error_message(), Clock::now()});
        changed_.notify_all();
      }
    });
  }
  // Cancels the calls still open.
  ~WaitingJoins() {
    cancel();
    cq_.Shutdown();
    drain_.join();
  }
  WaitingJoins(const WaitingJoins&) = delete;
  WaitingJoins& operator=(const WaitingJoins&) = delete;

  void cancel() {
    for (auto& call : calls_) call->context.TryCancel();
  }
  // Waits until `n` calls have ended or `limit` has passed; the calls ended.
  std::vector<Ended> wait_ended(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return ended_.size() >= n; });
    return ended_;
  }
  std::vector<Ended> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::JoinRequest, pb::JoinResponse>> stream;
    grpc::Status status;
  };
  static void* tag(std::size_t i, bool finish) { return reinterpret_cast<void*>(((i + 1) << 1) | (finish ? 1u : 0u)); }

  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Ended> ended_;
  std::thread drain_;
};

// A Join stream that writes and reads raw bytes: a peer that can send what no
// well-behaved client would.
class RawJoinClient {
 public:
  explicit RawJoinClient(grpc::Channel& channel, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    set_deadline(context_, deadline);
    stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        &channel, grpc::internal::RpcMethod("/korvex.env.v1.EnvService/Join", grpc::internal::RpcMethod::BIDI_STREAMING),
        &context_));
  }

  bool send_bytes(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    grpc::ByteBuffer buffer(&slice, 1);
    return stream_->Write(buffer);
  }
  bool send(const pb::JoinRequest& request) { return send_bytes(request.SerializeAsString()); }
  // The next reply; none at the end of the stream (or for bytes that are not a reply).
  std::optional<pb::JoinResponse> receive() {
    grpc::ByteBuffer buffer;
    if (!stream_->Read(&buffer)) return std::nullopt;
    pb::JoinResponse response;
    if (!grpc::SerializationTraits<pb::JoinResponse>::Deserialize(&buffer, &response).ok()) return std::nullopt;
    return response;
  }
  // Closes our side, reads what is left and returns the call's status.
  grpc::Status close(std::vector<pb::JoinResponse>* rest = nullptr) {
    stream_->WritesDone();
    return finish(rest);
  }
  // Reads what is left without closing our side.
  grpc::Status finish(std::vector<pb::JoinResponse>* rest = nullptr) {
    while (auto reply = receive()) {
      if (rest) rest->push_back(std::move(*reply));
    }
    return stream_->Finish();
  }
  grpc::ClientContext& context() { return context_; }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
};

inline pb::JoinRequest reset_request(std::string id, std::vector<std::uint32_t> lanes = {},
                                     std::vector<std::string> episode_ids = {}) {
  pb::JoinRequest r;
  r.set_request_id(std::move(id));
  auto* reset = r.mutable_reset();
  for (auto lane : lanes) reset->add_env_indices(lane);
  for (auto& e : episode_ids) reset->add_episode_ids(e);
  return r;
}

inline pb::JoinRequest step_request(std::string id, std::vector<std::uint32_t> lanes = {}, std::uint64_t timeout_ms = 0) {
  pb::JoinRequest r;
  r.set_request_id(std::move(id));
  auto* step = r.mutable_step();
  for (auto lane : lanes) step->add_env_indices(lane);
  step->set_timeout_ms(timeout_ms);
  return r;
}

inline pb::JoinRequest render_request(std::string id) {
  pb::JoinRequest r;
  r.set_request_id(std::move(id));
  r.mutable_render();
  return r;
}

inline pb::JoinRequest close_request(std::string id) {
  pb::JoinRequest r;
  r.set_request_id(std::move(id));
  r.mutable_close()->set_reason("done");
  return r;
}

}  // namespace korvex_grpc::env::testing
