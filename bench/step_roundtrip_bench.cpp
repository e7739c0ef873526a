// Per-step cost of the environment path: a trivial environment (4 lanes,
// 4-float observation, almost no work per step) served by the environment
// server over a Unix socket and TCP loopback and stepped through the remote
// vector environment, as a vector endpoint and as a lane endpoint; the same
// step in-process through the wire adapter; and the batch codec on camera
// frames (224x224x3 uint8 x 4 lanes).
//
// The remote cases are driven the way the Python clients drive them: each
// step is spawned on a client runtime and the calling thread blocks until it
// completes. Besides Google Benchmark's mean, each case reports the median
// and 99th percentile of the individual steps (p50_us, p99_us).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <benchmark/benchmark.h>

#include "korvex/address.hpp"
#include "korvex/bound.hpp"
#include "korvex/env/lanes/lane_env.hpp"
#include "korvex/env/remote_vector_env.hpp"
#include "korvex/env/wire/env_adapter.hpp"
#include "korvex/env/wire/lane_adapter.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_grpc/env/dispatch.hpp"
#include "korvex_grpc/env/server.hpp"
#include "korvex_grpc/listening_socket.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_spaces/tensor.hpp"

namespace {

namespace ks = korvex_spaces;
namespace types = korvex::env::types;
using korvex_proto::EndpointPhases;

constexpr std::size_t kLanes = 4;

ks::SpaceSpec observation_spec() {
  return ks::SpaceSpec({4}, ks::DType::Float32, ks::SpaceKind(ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Uniform{-10.0, 10.0})}));
}

ks::SpaceSpec action_spec() { return ks::SpaceSpec({}, ks::DType::Int64, ks::SpaceKind(ks::DiscreteSpec{2, 0})); }

ks::EnvContract contract(std::uint32_t num_envs, ks::SpaceSpec observation_space = observation_spec()) {
  ks::EnvContract c;
  c.id = "Bench-v0";
  c.observation_space = std::move(observation_space);
  c.action_space = action_spec();
  c.num_envs = num_envs;
  c.autoreset_mode = ks::AutoresetMode::NEXT_STEP;
  return c;
}

// One observation shared by every step: tensors share their storage, so
// handing it out costs no allocation of observation bytes.
ks::SpaceValue observation() {
  std::vector<std::uint8_t> bytes(4 * sizeof(float));
  const float values[4] = {0.1f, -0.2f, 0.3f, -0.4f};
  std::memcpy(bytes.data(), values, sizeof values);
  return ks::SpaceValue::tensor(std::move(*ks::Tensor::from_vec(std::move(bytes), {4}, ks::DType::Float32)));
}

ks::SpaceSpec image_spec() {
  return ks::SpaceSpec({224, 224, 3}, ks::DType::Uint8,
                       ks::SpaceKind(ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Uniform{0.0, 255.0})}));
}

std::vector<ks::SpaceValue> image_batch() {
  std::vector<ks::SpaceValue> out;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    std::vector<std::uint8_t> bytes(224 * 224 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + lane);
    out.push_back(ks::SpaceValue::tensor(std::move(*ks::Tensor::from_vec(std::move(bytes), {224, 224, 3}, ks::DType::Uint8))));
  }
  return out;
}

template <typename T>
using Outcome = asio::awaitable<tl::expected<T, ks::EnvRuntimeError>>;

class TinyVectorEnv {
 public:
  TinyVectorEnv() = default;
  // Camera frames instead: 150 KB per lane and step.
  static TinyVectorEnv images() {
    TinyVectorEnv env;
    env.contract_ = ::contract(kLanes, image_spec());
    env.obs_ = image_batch().front();
    return env;
  }

  const ks::EnvContract& contract() const { return contract_; }
  const ks::SpaceSpec& observation_space() const { return *contract_.observation_space; }
  const ks::SpaceSpec& action_space() const { return *contract_.action_space; }
  std::size_t num_envs() const { return kLanes; }
  EndpointPhases take_phases() { return {}; }

  Outcome<types::StepResult> step(types::StepRequest) {
    types::StepResult out;
    out.observations.assign(kLanes, obs_);
    out.rewards.assign(kLanes, 1.0);
    out.terminated.assign(kLanes, false);
    out.truncated.assign(kLanes, false);
    co_return out;
  }
  Outcome<types::ResetResult> reset(types::ResetRequest) {
    types::ResetResult out;
    out.observations.assign(kLanes, obs_);
    co_return out;
  }
  Outcome<types::ResetResult> reset_subset(types::ResetRequest request) {
    return korvex::env::provided_reset_subset(*this, std::move(request));
  }
  Outcome<ks::render::RenderResult> render(std::optional<std::size_t>, std::int64_t) {
    co_return ks::render::RenderResult{};
  }
  Outcome<types::CloseResult> close(bool) { co_return types::CloseResult{}; }

 private:
  ks::EnvContract contract_ = ::contract(kLanes);
  ks::SpaceValue obs_ = observation();
};

class TinyLaneEnv {
 public:
  const ks::EnvContract& contract() const { return contract_; }
  const ks::SpaceSpec& observation_space() const { return *contract_.observation_space; }
  const ks::SpaceSpec& action_space() const { return *contract_.action_space; }
  EndpointPhases take_phases() { return {}; }

  Outcome<ks::request::ResetResult> reset(std::optional<std::int64_t>, std::optional<ks::MetaMap>, std::int64_t) {
    ks::request::ResetResult r;
    r.observation = obs_;
    co_return r;
  }
  Outcome<ks::request::StepResult> step(std::optional<ks::SpaceValue>, std::int64_t) {
    ks::request::StepResult r;
    r.observation = obs_;
    r.reward = 1.0;
    co_return r;
  }
  Outcome<ks::render::RenderResult> render(std::optional<std::size_t>, std::int64_t) {
    co_return ks::render::RenderResult{};
  }
  Outcome<ks::request::CloseResult> close(bool) { co_return ks::request::CloseResult{}; }

 private:
  ks::EnvContract contract_ = ::contract(1);
  ks::SpaceValue obs_ = observation();
};

// Spawns the coroutine made by `f` on the runtime and blocks this thread
// until it is done, as a blocking client call does.
template <typename F>
auto block_on(korvex_base::async::Runtime& runtime, F f) {
  using T = typename decltype(f())::value_type;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  // A completion handler must be callable with a default value, which an
  // expected holding a move-only client has not.
  auto wrapped = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await f(); };
  asio::co_spawn(asio::make_strand(runtime.executor()), std::move(wrapped),
                 [slot](std::exception_ptr e, std::optional<T> value) {
                   std::lock_guard lock(slot->mu);
                   if (e) slot->failure = e;
                   else slot->value = std::move(value);
                   slot->done = true;
                   slot->cv.notify_one();
                 });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (slot->failure) std::rethrow_exception(slot->failure);
  return std::move(*slot->value);
}

// Runs the coroutine made by `f` on an io_context of the calling thread, so
// its completions wake this thread directly.
template <typename F>
auto run_here(F f) {
  using T = typename decltype(f())::value_type;
  asio::io_context io(1);
  std::optional<T> out;
  std::exception_ptr failure;
  auto wrapped = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await f(); };
  asio::co_spawn(io, std::move(wrapped), [&](std::exception_ptr e, std::optional<T> value) {
    failure = e;
    out = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

korvex_base::async::Runtime& client_runtime() {
  // Like the Python clients' shared runtime; kept for the whole process.
  static auto* runtime = new korvex_base::async::Runtime(
      korvex_base::async::Runtime::Options{.name = "bench-client", .worker_threads = 0, .blocking_threads = 1});
  return *runtime;
}

enum class Transport { Unix, Tcp };
enum class Endpoint { Vector, Lanes, Images };

std::shared_ptr<korvex_grpc::env::Environment> make_environment(Endpoint endpoint) {
  if (endpoint != Endpoint::Lanes) {
    return std::make_shared<korvex::env::wire::WireEnvAdapter<TinyVectorEnv>>(
        endpoint == Endpoint::Images ? TinyVectorEnv::images() : TinyVectorEnv{}, ks::ValidationPolicy::Warn);
  }
  std::vector<TinyLaneEnv> envs(kLanes);
  auto lanes = korvex::env::lanes::LaneEnv::create(std::move(envs));
  if (!lanes) throw std::runtime_error("lane environment could not be built");
  return std::make_shared<korvex::env::wire::WireLaneAdapter>(std::move(*lanes), ks::ValidationPolicy::Warn);
}

// A served environment and a connected, reset remote vector environment.
struct Served {
  std::string dir;
  std::unique_ptr<korvex_grpc::env::GrpcEnvServer> server;
  std::optional<korvex::env::RemoteVectorEnv> remote;

  Served(Endpoint endpoint, Transport transport) {
    korvex::address::BindAddress bind{korvex::address::BindAddress::Tcp{"127.0.0.1", 0}};
    if (transport == Transport::Unix) {
      char tmpl[] = "/tmp/kvx-bench-XXXXXX";
      dir = ::mkdtemp(tmpl);
      bind.value = korvex::address::BindAddress::Unix{dir + "/env.sock"};
    }
    auto listener = korvex::bound::BoundListener::bind(bind);
    if (!listener) throw std::runtime_error(korvex::error::to_string(listener.error()));
    auto local = listener->local_addr();
    if (!local) throw std::runtime_error(korvex::error::to_string(local.error()));
    const std::string address = korvex::address::to_string(*local);
    auto started = korvex_grpc::env::GrpcEnvServer::start(
        make_environment(endpoint), korvex_grpc::ListeningSocket(listener->release_fd()), {});
    if (!started) throw std::runtime_error(korvex_grpc::error::to_string(started.error()));
    server = std::move(*started);

    auto parsed = korvex::address::ConnectAddress::parse(address);
    if (!parsed) throw std::runtime_error(korvex::error::to_string(parsed.error()));
    auto connected = block_on(client_runtime(), [&] { return korvex::env::RemoteVectorEnv::connect_to(*parsed); });
    if (!connected) throw std::runtime_error(korvex::error::to_string(connected.error()));
    remote.emplace(std::move(*connected));
    auto reset = block_on(client_runtime(), [&] { return remote->reset(types::ResetRequest{}); });
    if (!reset) throw std::runtime_error(korvex::error::to_string(reset.error()));
  }

  ~Served() {
    if (remote) (void)block_on(client_runtime(), [&] { return remote->close(); });
    remote.reset();
    if (server) server->shutdown("benchmark finished");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::vector<ks::SpaceValue> actions() { return std::vector<ks::SpaceValue>(kLanes, ks::SpaceValue::discrete(1)); }

// Context switches of the whole process (client, server and gRPC threads)
// so far: each thread that sleeps and is woken again on the way adds one or
// two, whatever the machine's load makes the wake-up cost in time.
std::int64_t process_context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Times every iteration on its own for the median and the tail, and counts
// the context switches per iteration.
class StepTimes {
 public:
  StepTimes() : switches_at_start_(process_context_switches()) {}
  void add(std::chrono::steady_clock::duration d) { samples_.push_back(d.count()); }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    state.counters["switches"] = static_cast<double>(process_context_switches() - switches_at_start_) /
                                 static_cast<double>(samples_.size());
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      auto i = static_cast<std::size_t>(q * static_cast<double>(samples_.size() - 1));
      return static_cast<double>(samples_[i]) / 1e3;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::int64_t switches_at_start_;
  std::vector<std::int64_t> samples_;
};

enum class Driver { Runtime, CallerThread };

void BM_RemoteStep(benchmark::State& state, Endpoint endpoint, Transport transport, std::int64_t timeout_ms,
                   Driver driver = Driver::Runtime) {
  Served served(endpoint, transport);
  auto& remote = *served.remote;
  StepTimes times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto step = [&] { return remote.step(types::StepRequest{actions(), timeout_ms}); };
    auto stepped = driver == Driver::Runtime ? block_on(client_runtime(), step) : run_here(step);
    times.add(std::chrono::steady_clock::now() - t0);
    if (!stepped) {
      state.SkipWithError(korvex::error::to_string(stepped.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(stepped->observations.data());
  }
  times.report(state);
}

BENCHMARK_CAPTURE(BM_RemoteStep, vector_unix, Endpoint::Vector, Transport::Unix, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteStep, vector_tcp, Endpoint::Vector, Transport::Tcp, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteStep, lanes_unix, Endpoint::Lanes, Transport::Unix, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteStep, lanes_tcp, Endpoint::Lanes, Transport::Tcp, 0)->UseRealTime();
// Stepped from an io_context on the benchmark's own thread instead.
BENCHMARK_CAPTURE(BM_RemoteStep, vector_unix_here, Endpoint::Vector, Transport::Unix, 0, Driver::CallerThread)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteStep, lanes_unix_here, Endpoint::Lanes, Transport::Unix, 0, Driver::CallerThread)->UseRealTime();
// 4 x 224x224x3 uint8 observations per step.
BENCHMARK_CAPTURE(BM_RemoteStep, images_unix, Endpoint::Images, Transport::Unix, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteStep, images_tcp, Endpoint::Images, Transport::Tcp, 0)->UseRealTime();
// With a request deadline, as the Python clients send when they have a timeout.
BENCHMARK_CAPTURE(BM_RemoteStep, vector_unix_deadline, Endpoint::Vector, Transport::Unix, 30000)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteStep, lanes_unix_deadline, Endpoint::Lanes, Transport::Unix, 30000)->UseRealTime();

// The server's share without the network: one wire step through the adapter.
void BM_AdapterStep(benchmark::State& state, Endpoint endpoint) {
  auto env = make_environment(endpoint);
  auto action = korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(actions()), action_spec());
  korvex::env::v1::StepRequest request;
  *request.mutable_action() = *action;
  asio::io_context io(1);
  StepTimes times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    asio::co_spawn(io, env->step(request), [&](std::exception_ptr e, auto result) { ok = !e && result.has_value(); });
    io.restart();
    io.run();
    times.add(std::chrono::steady_clock::now() - t0);
    if (!ok) {
      state.SkipWithError("step failed");
      break;
    }
  }
  times.report(state);
}

BENCHMARK_CAPTURE(BM_AdapterStep, vector, Endpoint::Vector)->UseRealTime();

// The server's whole request handling without the network: the dispatcher
// with its episode tracker, spans and phase timings around the adapter.
void BM_DispatchStep(benchmark::State& state, std::int64_t timeout_ms) {
  auto env = make_environment(Endpoint::Vector);
  auto tracker = std::make_shared<korvex_base::async::AsyncMutexed<korvex_grpc::env::EpisodeTracker>>();
  auto action = korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(actions()), action_spec());
  korvex::env::v1::JoinRequest request;
  request.set_request_id("grpc-req-1");
  *request.mutable_step()->mutable_action() = *action;
  request.mutable_step()->set_timeout_ms(static_cast<std::uint64_t>(timeout_ms));
  asio::io_context io(1);
  korvex::env::v1::JoinRequest reset;
  reset.set_request_id("grpc-req-0");
  reset.mutable_reset();
  asio::co_spawn(io, korvex_grpc::env::handle_env_request(env, tracker, reset, false), asio::detached);
  io.run();
  StepTimes times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    asio::co_spawn(io, korvex_grpc::env::handle_env_request(env, tracker, request, false),
                   [&](std::exception_ptr e, std::optional<korvex::env::v1::JoinResponse> response) {
                     ok = !e && response && response->has_step();
                   });
    io.restart();
    io.run();
    times.add(std::chrono::steady_clock::now() - t0);
    if (!ok) {
      state.SkipWithError("step failed");
      break;
    }
  }
  times.report(state);
}

BENCHMARK_CAPTURE(BM_DispatchStep, no_deadline, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_DispatchStep, deadline, 30000)->UseRealTime();
BENCHMARK_CAPTURE(BM_AdapterStep, lanes, Endpoint::Lanes)->UseRealTime();

// --- the batch codec on camera frames ------------------------------------------

void BM_EncodeImageBatch(benchmark::State& state) {
  const auto spec = image_spec();
  const auto values = image_batch();
  for (auto _ : state) {
    auto encoded = korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(values), spec);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 224 * 224 * 3 * kLanes);
}
BENCHMARK(BM_EncodeImageBatch)->UseRealTime();

void BM_DecodeImageBatch(benchmark::State& state, korvex_grpc::wire::Parallelism parallelism) {
  const auto spec = image_spec();
  const auto values = image_batch();
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(values), spec);
  for (auto _ : state) {
    auto decoded = korvex_grpc::wire::decode_batched_partial_values(&*encoded, spec, kLanes, parallelism);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 224 * 224 * 3 * kLanes);
}
BENCHMARK_CAPTURE(BM_DecodeImageBatch, auto, korvex_grpc::wire::Parallelism::Auto)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeImageBatch, sequential, korvex_grpc::wire::Parallelism::Sequential)->UseRealTime();

// The wire message as gRPC sends it: serialised and parsed back.
void BM_SerializeImageBatch(benchmark::State& state) {
  const auto spec = image_spec();
  const auto values = image_batch();
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(values), spec);
  korvex::env::v1::StepResponse response;
  *response.mutable_observation() = *encoded;
  for (auto _ : state) {
    std::string bytes = response.SerializeAsString();
    korvex::env::v1::StepResponse parsed;
    parsed.ParseFromString(bytes);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 224 * 224 * 3 * kLanes);
}
BENCHMARK(BM_SerializeImageBatch)->UseRealTime();

}  // namespace
