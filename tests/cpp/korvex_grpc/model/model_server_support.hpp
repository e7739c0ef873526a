// Test support for the model server: a request handler whose delays and reply
// sizes the tests choose and whose calls they observe, a served model on
// 127.0.0.1 port 0 or a Unix socket, and a blocking Join client over the
// generated stub.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "korvex_grpc/env/env_server_support.hpp"
#include "korvex/model/v1/model.grpc.pb.h"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_grpc/model/request_handler.hpp"
#include "korvex_grpc/model/server.hpp"

namespace korvex_grpc::model::testing {

namespace pb = korvex::model::v1;
using Clock = std::chrono::steady_clock;
using korvex_grpc::env::testing::listen_tcp;
using korvex_grpc::env::testing::listen_unix;
using korvex_grpc::env::testing::TempDir;

// One finished request as FakeHandler saw it. in_flight and stream are the values the server
// passed in, and the times bound the handling only, not the wait for the serial lock.
struct Handled {
  std::string request_id;
  Clock::time_point start;
  Clock::time_point end;
  std::uint32_t in_flight = 0;
  std::uint64_t stream = 0;
};

// One stream_ended call: the stream number matches Handled::stream, so a test can compare the time
// of the end with the times of that stream's requests.
struct StreamEnded {
  std::uint64_t stream = 0;
  Clock::time_point at;
};

// Stands in for the model behind the server. Tests steer it through the public fields and read
// back what happened through the accessors, which return copies made under mu_. A request's entry
// in delays is looked up once its handling begins, so it must be there before the request is sent.
class FakeHandler final : public ModelRequestHandler {
 public:
  // Per request id: how long handling takes.
  std::map<std::string, std::chrono::milliseconds> delays;
  // Bytes of action payload in every predict reply.
  std::size_t reply_bytes = 0;
  // When set, requests are handled as a model's are: one at a time, under a
  // first-in first-out async lock held for the whole request, each delay
  // slept on a thread of this pool, from which the request goes on.
  std::shared_ptr<asio::thread_pool> blocking;

  // Takes the serial lock if blocking is set, counts itself as running, waits out the delay for
  // its id, records the call and only then returns the reply. A test that has received a reply can
  // therefore already find its record.
  asio::awaitable<pb::JoinResponse> handle(pb::JoinRequest incoming, Clock::time_point, std::uint32_t in_flight,
                                           std::uint64_t stream) override {
    const pb::JoinRequest request = std::move(incoming);
    std::optional<korvex_base::async::AsyncMutex::Guard> serial;
    // Taken before the start time and the running count, so requests queued on the lock do not
    // count as running and max_running() stays at 1 in this mode.
    if (blocking) serial.emplace(co_await serial_.lock());
    Handled h{request.request_id(), Clock::now(), {}, in_flight, stream};
    const int now_running = ++running_;
    int seen = max_running_.load();
    // Raises the maximum without losing a concurrent update. A failed exchange reloads seen, so a
    // request that counted 2 stops as soon as another has stored 3.
    while (now_running > seen && !max_running_.compare_exchange_weak(seen, now_running)) {
    }
    if (auto it = delays.find(request.request_id()); it != delays.end()) {
      if (blocking) {
        auto work = [delay = it->second]() -> asio::awaitable<void> {
          std::this_thread::sleep_for(delay);
          co_return;
        };
        // The sleep occupies a pool thread while this coroutine is suspended, so the thread that
        // started the request is free for other work.
        co_await asio::co_spawn(blocking->get_executor(), work, asio::use_awaitable);
      } else {
        // Without a pool the delay is a timer on the current executor. No thread is held, so
        // several requests can be inside their delays at the same time.
        asio::steady_timer timer(co_await asio::this_coro::executor, it->second);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    --running_;
    h.end = Clock::now();
    {
      std::lock_guard lock(mu_);
      handled_.push_back(h);
    }
    // Lets the next request start before this reply is built and sent. Keeping the lock until the
    // return would tie the next request's start to the size of this reply.
    serial.reset();
    pb::JoinResponse response;
    response.set_request_id(request.request_id());
    // Echoes the server's count, so a client can check the number of requests in flight from the
    // reply alone.
    response.set_in_flight(in_flight);
    // A close request gets a close answer. Every other kind gets a predict answer, with one action
    // holding one leaf of reply_bytes bytes, or no action when that is 0.
    if (request.kind_case() == pb::JoinRequest::kClose) {
      response.mutable_close();
    } else {
      auto* predict = response.mutable_predict();
      if (reply_bytes > 0) predict->add_actions()->add_leaves(std::string(reply_bytes, 'x'));
    }
    co_return response;
  }

  asio::awaitable<void> stream_ended(std::uint64_t stream) override {
    std::lock_guard lock(mu_);
    ended_.push_back({stream, Clock::now()});
    ended_cv_.notify_all();
    co_return;
  }

  // Waits until `n` streams have been told ended; what was told by then.
  std::vector<StreamEnded> wait_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // On timeout the list comes back shorter than n, so callers check its size. With n = 0 the
    // condition holds at once and the call is a plain snapshot.
    std::unique_lock lock(mu_);
    ended_cv_.wait_for(lock, limit, [&] { return ended_.size() >= n; });
    return ended_;
  }

  // Records are in the order handling finished, not the order requests arrived or started.
  std::vector<Handled> handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return handled_.size();
  }
  // Returns the first record with this id, so tests that look requests up give each one its own
  // id. nullopt means that none has finished yet.
  std::optional<Handled> find(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (const auto& h : handled_) {
      if (h.request_id == id) return h;
    }
    return std::nullopt;
  }
  int max_running() const { return max_running_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::vector<Handled> handled_;
  std::vector<StreamEnded> ended_;
  korvex_base::async::AsyncMutex serial_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

enum class Transport { Tcp, Unix };

// GoogleTest makes this part of the test name, so it must be unique for each value and hold only
// letters, digits and underscores.
inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tcp ? "Tcp" : "Unix";
}

// A running model server and a channel to it; stopped however the test ends.
struct ServedModel {
  // Declared first and so destroyed last, after the members that may still refer to it.
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<GrpcModelServer> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::ModelService::Stub> stub;
  lifecycle::ShutdownTrigger trigger;

  // Opens the listening socket, starts the server on it and connects a channel. The socket exists
  // before the channel does, so the client needs no retry while the server comes up. A failed
  // start is reported and leaves server null.
  static std::unique_ptr<ServedModel> start(Transport transport, ModelServerConfig config = {},
                                            std::shared_ptr<FakeHandler> handler = nullptr) {
    auto s = std::make_unique<ServedModel>();
    if (handler) s->handler = std::move(handler);
    s->runtime = std::make_shared<korvex_base::async::Runtime>(korvex_base::async::Runtime::Options{.name = "test-model"});
    std::string target;
    ListeningSocket socket;
    if (transport == Transport::Unix) {
      s->dir = std::make_unique<TempDir>();
      auto path = s->dir->path() / "model.sock";
      socket = listen_unix(path);
      target = "unix:" + path.string();
    } else {
      auto [tcp, port] = listen_tcp();
      socket = std::move(tcp);
      target = "127.0.0.1:" + std::to_string(port);
    }
    config.runtime = s->runtime;
    // Copied before config is moved away. Tests fire this copy to make the running server shut
    // down.
    s->trigger = config.trigger;
    auto server = GrpcModelServer::start(s->handler, std::move(socket), std::move(config));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(server.has_value());
    if (server) s->server = std::move(*server);
    grpc::ChannelArguments args;
    // -1 lifts gRPC's limit on received messages, so reply_bytes can be as large as a test needs.
    args.SetMaxReceiveMessageSize(-1);
    s->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    s->stub = pb::ModelService::NewStub(s->channel);
    return s;
  }

  // The server goes first because it was started on this runtime. Joining the runtime afterwards
  // waits for its threads before the remaining members, the handler among them, are destroyed.
  ~ServedModel() {
    server.reset();
    if (runtime) runtime->join();
  }
};

// One Join stream driven with blocking calls.
class JoinClient {
 public:
  // An empty token sends no authorization header at all, which differs from sending an empty one.
  // The deadline turns a stream that hangs into a failed call after 60 seconds.
  explicit JoinClient(pb::ModelService::Stub& stub, std::string token = {}) {
    if (!token.empty()) context_.AddMetadata("authorization", token);
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stream_ = stub.Join(&context_);
  }
  bool send(const pb::JoinRequest& request) { return stream_->Write(request); }
  // nullopt means the stream has no more replies, whether it ended well or badly. finish() then
  // tells which.
  std::optional<pb::JoinResponse> receive() {
    pb::JoinResponse response;
    if (!stream_->Read(&response)) return std::nullopt;
    return response;
  }
  void done_writing() { stream_->WritesDone(); }
  grpc::Status finish() { return stream_->Finish(); }
  void cancel() { context_.TryCancel(); }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::JoinRequest, pb::JoinResponse>> stream_;
};

// One Join stream on raw bytes, so a test can send what is not a JoinRequest.
class RawJoinClient {
 public:
  // Builds the call through gRPC's internal factory because the generated stub accepts only
  // JoinRequest. The method path is the one the stub uses, so the server sees an ordinary Join
  // call.
  explicit RawJoinClient(grpc::Channel& channel) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        &channel,
        grpc::internal::RpcMethod("/korvex.model.v1.ModelService/Join", grpc::internal::RpcMethod::BIDI_STREAMING),
        &context_));
  }
  bool send_bytes(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    grpc::ByteBuffer buffer(&slice, 1);
    return stream_->Write(buffer);
  }
  bool send(const pb::JoinRequest& request) { return send_bytes(request.SerializeAsString()); }
  // Closes our side, reads every reply left and returns the call's status.
  grpc::Status close(std::vector<pb::JoinResponse>* replies) {
    // Ending our side first lets the server finish the stream. The replies are then read to the
    // end before Finish, which returns the status. A reply that does not parse is left out of the
    // list.
    stream_->WritesDone();
    grpc::ByteBuffer buffer;
    while (stream_->Read(&buffer)) {
      pb::JoinResponse response;
      if (grpc::SerializationTraits<pb::JoinResponse>::Deserialize(&buffer, &response).ok()) {
        replies->push_back(std::move(response));
      }
    }
    return stream_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
};

// An empty env_id leaves the context unset, which gives the request no route key, so no other
// request's route holds it back.
inline pb::JoinRequest predict(std::string id, std::string env_id) {
  pb::JoinRequest r;
  r.set_request_id(std::move(id));
  auto* p = r.mutable_predict();
  if (!env_id.empty()) p->mutable_context()->set_env_id(std::move(env_id));
  return r;
}

inline pb::JoinRequest close_request(std::string id) {
  pb::JoinRequest r;
  r.set_request_id(std::move(id));
  r.mutable_close()->set_reason("done");
  return r;
}

}  // namespace korvex_grpc::model::testing
