// Round trip of one served predict beside one served environment step: a
// trivial model (its handler answers every lane at once) behind the model
// server, and a trivial environment behind the environment server, each on a
// Unix socket and on TCP loopback, with 1 and 16 lanes of 4-float
// observations. Both are driven the same way: a generated sync stub writes
// one request on the Join stream and reads its reply.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex/model/v1/model.grpc.pb.h"
#include "korvex_base/async/runtime.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/listening_socket.hpp"
#include "korvex_grpc/model/server.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_runtime/model/model_service.hpp"

namespace {

namespace ks = korvex_spaces;
namespace mpb = korvex::model::v1;
namespace epb = korvex::env::v1;
using korvex_runtime::model::HeldState;
using korvex_runtime::model::ModelObservation;
using korvex_runtime::model::PredictFrames;
using korvex_runtime::model::Result;

// Times one write and one read per iteration on a Join stream that is opened and primed before the
// loop. predict_roundtrip primes it with a resolve_adapter request and step_roundtrip with a
// reset; each then repeats one prebuilt request, changing only its id. Both take an already
// listening socket from listen_on, move it into the server and dial the target kept in the
// Listener. TrivialHandler and TrivialEnv answer from values built at construction, so the time is
// mostly transport, message encoding and server dispatch.
ks::SpaceSpec box(std::int64_t n) { return ks::SpaceSpec({n}, ks::DType::Float32, ks::BoxSpec{ks::BoxBounds()}); }

// Makes a one-dimensional tensor whose length is the number of floats: two floats give 8 bytes and
// shape {2}. The tensor takes raw bytes, hence the memcpy.
ks::SpaceValue floats(std::vector<float> xs) {
  std::vector<std::uint8_t> bytes(xs.size() * sizeof(float));
  std::memcpy(bytes.data(), xs.data(), bytes.size());
  return ks::SpaceValue::tensor(*ks::Tensor::from_vec(std::move(bytes), {static_cast<std::int64_t>(xs.size())},
                                                      ks::DType::Float32));
}

// Shared by the environment and by the resolve request of the predict benchmark. The sizes must
// match the values sent: four floats per observation, two per action.
ks::EnvContract bench_contract(std::uint32_t lanes) {
  ks::EnvContract c;
  c.id = "Bench-v0";
  c.observation_space = box(4);
  c.action_space = box(2);
  c.num_envs = lanes;
  c.autoreset_mode = ks::AutoresetMode::NEXT_STEP;
  return c;
}

// Repeats one value for every lane and encodes the lot as a single batched message, so message
// size grows with the lane count. The space must describe one lane, not the batch.
korvex::spaces::v1::SpaceValue batch(std::size_t lanes, const ks::SpaceValue& value, const ks::SpaceSpec& space) {
  std::vector<ks::SpaceValue> values(lanes, value);
  return *korvex_grpc::wire::encode_batched_partial_values(values, space);
}

// Answers every lane with the same action, without decoding anything.
class TrivialHandler final : public korvex_runtime::model::ModelHandler {
 public:
  asio::awaitable<Result<std::vector<ks::SpaceValue>>> predict(ModelObservation o) override {
    // One copy of the action per lane, so the reply has as many actions as the request has lanes.
    co_return std::vector<ks::SpaceValue>(o.lanes, action_);
  }
  asio::awaitable<Result<PredictFrames>> predict_chunked(ModelObservation o) override {
    PredictFrames frames;
    frames.actions.assign(o.lanes, action_);
    co_return frames;
  }
  asio::awaitable<std::vector<Result<PredictFrames>>> predict_grouped(std::vector<ModelObservation>) override {
    co_return std::vector<Result<PredictFrames>>{};
  }
  // Returns a present but default HeldState, which is different from returning an empty optional.
  std::optional<HeldState> held_state() const override { return HeldState{}; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<korvex_runtime::model::ModelRouteSetup> route_setup() const override { return nullptr; }
  asio::awaitable<Result<void>> reset_adapter(std::string, std::vector<std::string>) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> on_close() override { co_return Result<void>{}; }

 private:
  // Two values, to fit the box(2) action space of bench_contract.
  ks::SpaceValue action_ = floats({0.5f, -0.5f});
};

class TrivialEnv final : public korvex_grpc::env::Environment {
 public:
  explicit TrivialEnv(std::size_t lanes) : lanes_(lanes), contract_(bench_contract(static_cast<std::uint32_t>(lanes))) {
    // The observation is encoded once here; reset and step only copy the finished message into
    // their replies, which keeps encoding of lanes out of the timed steps.
    obs_ = batch(lanes, floats({0.1f, 0.2f, 0.3f, 0.4f}), box(4));
  }
  const ks::EnvContract& contract() const override { return contract_; }
  std::size_t num_envs() const override { return lanes_; }
  bool steps_lanes() const override { return false; }
  korvex_grpc::env::EnvOperation<epb::ResetResponse> reset(epb::ResetRequest) override {
    epb::ResetResponse r;
    *r.mutable_observation() = obs_;
    co_return korvex_grpc::env::EnvReply<epb::ResetResponse>{std::move(r), {}};
  }
  korvex_grpc::env::EnvOperation<epb::StepResponse> step(epb::StepRequest) override {
    epb::StepResponse r;
    *r.mutable_observation() = obs_;
    for (std::size_t i = 0; i < lanes_; ++i) r.add_rewards(0.0);
    // Masks hold one byte per lane, all zero here: with 16 lanes, 16 zero bytes. No lane ever
    // reports its episode as ended, so every timed step is an ordinary one.
    r.set_terminated_mask(std::string(lanes_, '\0'));
    r.set_truncated_mask(std::string(lanes_, '\0'));
    co_return korvex_grpc::env::EnvReply<epb::StepResponse>{std::move(r), {}};
  }
  korvex_grpc::env::EnvOperation<epb::RenderResponse> render(epb::RenderRequest) override {
    co_return tl::unexpected(korvex_grpc::error::EnvError::make(korvex_grpc::error::EnvErrorCode::Unsupported, "no"));
  }
  asio::awaitable<tl::expected<korvex_grpc::env::FinalEpisodes, korvex_grpc::error::EnvError>> close() override {
    co_return korvex_grpc::env::FinalEpisodes{};
  }

 private:
  std::size_t lanes_;
  ks::EnvContract contract_;
  korvex::spaces::v1::SpaceValue obs_;
};

// A listening socket and the target a channel dials for it.
struct Listener {
  // Moved into the server at start; the Listener itself stays with the caller for its target and
  // path.
  korvex_grpc::ListeningSocket socket;
  std::string target;
  // Set only for Unix sockets. It stays empty for TCP, and the destructor then has no file to
  // remove.
  std::string path;
  ~Listener() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Returns a heap object so that its address is fixed: the address goes into the socket's file
// name, and the destructor that unlinks the file runs once, when the owner lets go.
std::unique_ptr<Listener> listen_on(bool unix_socket) {
  auto l = std::make_unique<Listener>();
  if (unix_socket) {
    // The process id separates concurrent runs, and the object's address separates listeners alive
    // at the same time in one process.
    l->path = (std::filesystem::temp_directory_path() / ("korvex-bench-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(l.get())) +
                                                         ".sock"))
                  .string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed above and at most size - 1 bytes are copied, so the path always
    // ends in a NUL.
    std::strncpy(address.sun_path, l->path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    l->socket = korvex_grpc::ListeningSocket(fd);
    l->target = "unix:" + l->path;
  } else {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, which asks the kernel for a free one; the address has to be in
    // network byte order.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    // Reads back the port the kernel chose, which is known only after bind. len goes in as the
    // buffer size and comes out as the size written.
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    l->socket = korvex_grpc::ListeningSocket(fd);
    l->target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  return l;
}

std::shared_ptr<grpc::Channel> channel_to(const std::string& target) {
  grpc::ChannelArguments args;
  // A limit of -1 removes gRPC's default cap on the size of received messages.
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

void predict_roundtrip(benchmark::State& state, bool unix_socket) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  auto runtime = std::make_shared<korvex_base::async::Runtime>(korvex_base::async::Runtime::Options{.name = "bench-model"});
  korvex_runtime::model::ModelServiceState served;
  served.handler = std::make_shared<korvex_base::async::AsyncMutexed<std::shared_ptr<korvex_runtime::model::ModelHandler>>>(
      std::make_shared<TrivialHandler>());
  auto listener = listen_on(unix_socket);
  korvex_grpc::model::ModelServerConfig config;
  config.runtime = runtime;
  auto server = korvex_grpc::model::GrpcModelServer::start(
      std::make_shared<korvex_runtime::model::ModelServiceRequests>(served), std::move(listener->socket), std::move(config));
  if (!server) {
    state.SkipWithError("model server did not start");
    return;
  }
  auto stub = mpb::ModelService::NewStub(channel_to(listener->target));
  grpc::ClientContext context;
  auto stream = stub->Join(&context);
  // Sent before any predict, with the same env_id, bench, that the predicts use. The contract
  // inside it carries the lane count of this run.
  mpb::JoinRequest resolve;
  resolve.set_request_id("resolve");
  resolve.mutable_resolve_adapter()->mutable_context()->set_env_id("bench");
  *resolve.mutable_resolve_adapter()->mutable_env_spec() =
      korvex_grpc::wire::env_contract_to_proto(bench_contract(static_cast<std::uint32_t>(lanes))).spec();
  mpb::JoinResponse reply;
  if (!stream->Write(resolve) || !stream->Read(&reply) || !reply.has_resolve_adapter()) {
    state.SkipWithError("resolve failed");
    return;
  }
  // Built once outside the loop so that filling in the observation is not timed. It needs one
  // episode id per lane, ep0 up to ep15 for 16 lanes, to go with the batched observation.
  mpb::JoinRequest predict;
  auto* body = predict.mutable_predict();
  body->mutable_context()->set_env_id("bench");
  body->mutable_context()->set_request_id("p");
  for (std::size_t i = 0; i < lanes; ++i) body->add_episode_info()->set_episode_id("ep" + std::to_string(i));
  *body->mutable_observation() = batch(lanes, floats({0.1f, 0.2f, 0.3f, 0.4f}), box(4));
  std::uint64_t n = 0;
  for (auto _ : state) {
    predict.set_request_id(std::to_string(++n));
    // The next request is written only after the previous reply was read, so one request is in
    // flight at a time and the result is latency rather than pipelined throughput.
    if (!stream->Write(predict) || !stream->Read(&reply) || !reply.has_predict()) {
      state.SkipWithError("predict failed");
      break;
    }
  }
  // Closes the sending side, then reads until the server ends the stream, since Finish waits for
  // the final status. The server is stopped only after that.
  stream->WritesDone();
  while (stream->Read(&reply)) {
  }
  (void)stream->Finish();
  (*server)->trigger().trigger("bench over");
  (*server)->wait(korvex_base::Duration::zero());
  state.SetLabel(unix_socket ? "unix" : "tcp");
}

void step_roundtrip(benchmark::State& state, bool unix_socket) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  auto listener = listen_on(unix_socket);
  auto server = korvex_grpc::env::GrpcEnvServer::start(std::make_shared<TrivialEnv>(lanes), std::move(listener->socket), {});
  if (!server) {
    state.SkipWithError("environment server did not start");
    return;
  }
  auto stub = epb::EnvService::NewStub(channel_to(listener->target));
  grpc::ClientContext context;
  auto stream = stub->Join(&context);
  epb::JoinRequest reset;
  reset.set_request_id("reset");
  // Called for its side effect: touching the empty reset message selects it as the request's body.
  reset.mutable_reset();
  epb::JoinResponse reply;
  if (!stream->Write(reset) || !stream->Read(&reply) || !reply.has_reset()) {
    state.SkipWithError("reset failed");
    return;
  }
  // Like the predict request, built once; only the request id changes per step, counting up from
  // 1.
  epb::JoinRequest step;
  *step.mutable_step()->mutable_action() = batch(lanes, floats({0.5f, -0.5f}), box(2));
  std::uint64_t n = 0;
  for (auto _ : state) {
    step.set_request_id(std::to_string(++n));
    if (!stream->Write(step) || !stream->Read(&reply) || !reply.has_step()) {
      state.SkipWithError("step failed");
      break;
    }
  }
  // Cancels the stream instead of half-closing it, so Finish returns without draining replies; its
  // status is dropped because a cancelled call is expected here.
  context.TryCancel();
  (void)stream->Finish();
  (*server)->shutdown("bench over");
  state.SetLabel(unix_socket ? "unix" : "tcp");
}

// BENCHMARK registers functions that take only the state, so these wrappers fix the socket kind.
void BM_PredictRoundTripUnix(benchmark::State& s) { predict_roundtrip(s, true); }
void BM_PredictRoundTripTcp(benchmark::State& s) { predict_roundtrip(s, false); }
void BM_StepRoundTripUnix(benchmark::State& s) { step_roundtrip(s, true); }
void BM_StepRoundTripTcp(benchmark::State& s) { step_roundtrip(s, false); }

// Arg gives the lane count read through state.range(0). Wall time is needed because the client
// thread mostly sleeps while the server's threads work.
BENCHMARK(BM_PredictRoundTripUnix)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_PredictRoundTripTcp)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_StepRoundTripUnix)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_StepRoundTripTcp)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
