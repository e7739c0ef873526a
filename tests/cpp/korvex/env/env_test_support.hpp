// Small environments for the endpoint tests: a single environment whose calls
// are recorded (with the thread that ran them) and can be told to sleep, fail
// or throw, and a helper that runs a coroutine to its end on a fresh context.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex/env/types/vector_records.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/request.hpp"
#include "korvex_spaces/value_fixtures.hpp"

namespace env_test {

namespace ks = korvex_spaces;
using korvex_proto::EndpointPhases;

// Runs the coroutine on a fresh single-threaded context; fails the test if it
// has not finished within `limit`.
template <typename T>
T run_sync(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Names of this process's threads, from a whole listing of /proc/self/task.
std::vector<std::string> process_thread_names();

inline ks::SpaceSpec discrete(std::int64_t n) { return value_fixtures::discrete_spec(n); }

inline ks::EnvContract contract_of(ks::SpaceSpec obs, ks::SpaceSpec act, std::optional<ks::MetaMap> metadata = {}) {
  ks::EnvContract c;
  c.id = "TestEnv-v0";
  c.observation_space = std::move(obs);
  c.action_space = std::move(act);
  c.metadata = std::move(metadata);
  c.num_envs = 1;
  c.autoreset_mode = ks::AutoresetMode::NEXT_STEP;
  return c;
}

inline std::int64_t discrete_of(const ks::SpaceValue& v) { return std::get<1>(v.value); }

// One call as the environment saw it.
struct Call {
  std::string kind;  // "reset", "step", "render", "close"
  int tag = 0;       // which environment
  std::optional<std::int64_t> seed;
  std::optional<std::int64_t> action;  // a Discrete action's value
  std::optional<std::size_t> render_lane;
  std::int64_t timeout_ms = 0;
  std::string thread;
  std::thread::id thread_id;
  std::optional<ks::MetaMap> options;
};

// Shared by the environments of one test: calls in the order they began.
struct Journal {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::thread::id> destroyed_on;

  void add(Call c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<Call> snapshot() {
    std::lock_guard l(mu);
    return calls;
  }
  std::vector<Call> of_kind(const std::string& kind) {
    std::vector<Call> out;
    for (auto& c : snapshot())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
};

// What a call does besides answering.
struct Behaviour {
  std::chrono::milliseconds sleep{0};  // blocks the lane thread, as user code would
  std::optional<ks::EnvRuntimeError> fail;
  bool throw_exception = false;
  EndpointPhases phases;  // added to the record, as an environment notes its conversion time
};

// A single environment: observation Discrete(1000), action Discrete(1000).
// Reset observes its tag; step observes the action plus 100 times the tag,
// reward the action, terminated when the action is 7; the info names the
// thread that ran the call.
class TestEnv {
 public:
  TestEnv(int tag, std::shared_ptr<Journal> journal, ks::EnvContract contract)
      : tag_(tag), journal_(std::move(journal)), contract_(std::move(contract)) {}
  TestEnv(int tag, std::shared_ptr<Journal> journal)
      : TestEnv(tag, std::move(journal), contract_of(discrete(1000), discrete(1000))) {}
  TestEnv(TestEnv&&) = default;
  ~TestEnv() {
    if (journal_) {
      std::lock_guard l(journal_->mu);
      journal_->destroyed_on.push_back(std::this_thread::get_id());
    }
  }

  // Per call kind; applied to every call of that kind.
  std::map<std::string, Behaviour> behaviour;
  // Steps whose action equals this value throw (a fault in user code).
  std::optional<std::int64_t> throw_on_action;
  // Step infos: when false, the step returns no info.
  bool step_info = true;
  // Replaces the step's observation when set.
  std::function<ks::SpaceValue(int tag, std::int64_t action)> step_observation;

  const ks::EnvContract& contract() const { return contract_; }
  const ks::SpaceSpec& observation_space() const { return *contract_.observation_space; }
  const ks::SpaceSpec& action_space() const { return *contract_.action_space; }
  EndpointPhases take_phases() { return std::exchange(phases_, EndpointPhases{}); }

  asio::awaitable<tl::expected<ks::request::ResetResult, ks::EnvRuntimeError>> reset(std::optional<std::int64_t> seed,
                                                                                     std::optional<ks::MetaMap> options,
                                                                                     std::int64_t timeout_ms) {
    Call c = begin("reset", timeout_ms);
    c.seed = seed;
    c.options = options;
    journal_->add(std::move(c));
    if (auto e = act("reset")) co_return tl::unexpected(*e);
    ks::request::ResetResult r;
    r.observation = ks::SpaceValue::discrete(tag_);
    r.info = ks::MetaMap{{"lane_tag", ks::MetaValue::integer(tag_)}};
    co_return r;
  }

  asio::awaitable<tl::expected<ks::request::StepResult, ks::EnvRuntimeError>> step(
      std::optional<ks::SpaceValue> action, std::int64_t timeout_ms) {
    Call c = begin("step", timeout_ms);
    if (action) c.action = discrete_of(*action);
    const auto a = c.action;
    journal_->add(std::move(c));
    auto failure = act("step");
    if (throw_on_action && a == throw_on_action) throw std::runtime_error("user code blew up");
    if (failure) co_return tl::unexpected(*failure);
    ks::request::StepResult r;
    r.observation = step_observation ? step_observation(tag_, a.value_or(0))
                                     : ks::SpaceValue::discrete(a.value_or(0) + 100 * tag_);
    r.reward = static_cast<double>(a.value_or(0));
    r.terminated = a == 7;
    if (step_info) r.info = ks::MetaMap{{"thread", ks::MetaValue::text(current_thread_name())}};
    co_return r;
  }

  asio::awaitable<tl::expected<ks::render::RenderResult, ks::EnvRuntimeError>> render(std::optional<std::size_t> lane,
                                                                                       std::int64_t timeout_ms) {
    Call c = begin("render", timeout_ms);
    c.render_lane = lane;
    journal_->add(std::move(c));
    if (auto e = act("render")) co_return tl::unexpected(*e);
    ks::render::RenderResult r;
    r.frame = ks::Bytes{static_cast<std::uint8_t>(tag_), 0x50, 0x4e, 0x47};
    co_return r;
  }

  asio::awaitable<tl::expected<ks::request::CloseResult, ks::EnvRuntimeError>> close(bool flag) {
    journal_->add(begin("close", 0));
    if (auto e = act("close")) co_return tl::unexpected(*e);
    co_return ks::request::CloseResult{};
  }

 private:
  Call begin(std::string kind, std::int64_t timeout_ms) const {
    Call c;
    c.kind = std::move(kind);
    c.tag = tag_;
    c.timeout_ms = timeout_ms;
    c.thread = current_thread_name();
    c.thread_id = std::this_thread::get_id();
    return c;
  }

  std::optional<ks::EnvRuntimeError> act(const std::string& kind) {
    auto it = behaviour.find(kind);
    if (it == behaviour.end()) return std::nullopt;
    const Behaviour& b = it->second;
    if (b.sleep.count() > 0) std::this_thread::sleep_for(b.sleep);
    phases_.decode_ns += b.phases.decode_ns;
    phases_.encode_ns += b.phases.encode_ns;
    phases_.user_ns += b.phases.user_ns;
    if (b.throw_exception) throw std::runtime_error("user code blew up");
    return b.fail;
  }

  int tag_;
  std::shared_ptr<Journal> journal_;
  ks::EnvContract contract_;
  EndpointPhases phases_;
};

// A natively vectorised environment of `n` lanes: observation Box f32 [2] in
// [0, 1], action Discrete(5). Calls are recorded; a call may wait on a timer
// (suspending, so other tasks can queue for the adapter's lock), fail, throw,
// or return lists of the wrong length.
class TestVectorEnv {
 public:
  struct Record {
    std::string kind;
    std::vector<std::int64_t> actions;
    std::vector<std::int64_t> seeds;
    std::vector<std::int32_t> env_indices;
    std::optional<std::size_t> render_lane;
    std::int64_t timeout_ms = 0;
    std::optional<ks::MetaMap> options;
  };

  explicit TestVectorEnv(std::size_t n, std::shared_ptr<std::vector<Record>> calls)
      : n_(n), calls_(std::move(calls)) {
    contract_ = contract_of(unit_box(), discrete(5));
    contract_.num_envs = static_cast<std::uint32_t>(n);
  }
  TestVectorEnv(TestVectorEnv&&) = default;

  static ks::SpaceSpec unit_box() {
    return value_fixtures::box_spec({2}, ks::DType::Float32, ks::BoxBounds(ks::BoxBounds::Uniform{0.0, 1.0}));
  }

  std::chrono::milliseconds delay{0};
  std::optional<ks::EnvRuntimeError> fail;
  bool throw_exception = false;
  EndpointPhases phases;  // what each successful call notes
  std::size_t observations_returned = SIZE_MAX;  // SIZE_MAX: one per lane asked for
  std::size_t rewards_returned = SIZE_MAX;
  float observation_high = 0.5f;  // the second element of every observation
  std::vector<ks::EnvRuntimeError> subset_refusal;  // when set, reset_subset fails with it
  std::vector<korvex::env::types::EpisodeMetadata> close_episodes;

  const ks::EnvContract& contract() const { return contract_; }
  const ks::SpaceSpec& observation_space() const { return *contract_.observation_space; }
  const ks::SpaceSpec& action_space() const { return *contract_.action_space; }
  std::size_t num_envs() const { return n_; }
  EndpointPhases take_phases() { return std::exchange(taken_, EndpointPhases{}); }

  asio::awaitable<tl::expected<korvex::env::types::StepResult, ks::EnvRuntimeError>> step(
      korvex::env::types::StepRequest request) {
    Record r;
    r.kind = "step";
    for (auto& a : request.actions) r.actions.push_back(discrete_of(a));
    r.timeout_ms = request.timeout_ms;
    calls_->push_back(r);
    co_await pause();
    if (fail) co_return tl::unexpected(*fail);
    korvex::env::types::StepResult out;
    out.observations = observations(n_);
    out.rewards.assign(rewards_returned == SIZE_MAX ? n_ : rewards_returned, 1.0);
    out.terminated.assign(n_, false);
    out.truncated.assign(n_, false);
    if (!out.terminated.empty()) out.terminated[0] = true;
    out.episode_ids.assign(n_, "ignored");
    taken_ = phases;
    co_return out;
  }

  asio::awaitable<tl::expected<korvex::env::types::ResetResult, ks::EnvRuntimeError>> reset(
      korvex::env::types::ResetRequest request) {
    co_return co_await do_reset("reset", std::move(request));
  }

  asio::awaitable<tl::expected<korvex::env::types::ResetResult, ks::EnvRuntimeError>> reset_subset(
      korvex::env::types::ResetRequest request) {
    if (!subset_refusal.empty()) {
      calls_->push_back(record("reset_subset_refused"));
      co_return tl::unexpected(subset_refusal.front());
    }
    co_return co_await do_reset("reset_subset", std::move(request));
  }

  asio::awaitable<tl::expected<ks::render::RenderResult, ks::EnvRuntimeError>> render(std::optional<std::size_t> lane,
                                                                                       std::int64_t timeout_ms) {
    Record r;
    r.kind = "render";
    r.render_lane = lane;
    r.timeout_ms = timeout_ms;
    calls_->push_back(r);
    co_await pause();
    if (fail) co_return tl::unexpected(*fail);
    taken_ = phases;
    co_return ks::render::RenderResult{ks::Bytes{1, 2, 3}};
  }

  asio::awaitable<tl::expected<korvex::env::types::CloseResult, ks::EnvRuntimeError>> close(bool flag) {
    calls_->push_back(record("close"));
    if (fail) co_return tl::unexpected(*fail);
    co_return korvex::env::types::CloseResult{close_episodes};
  }

 private:
  asio::awaitable<void> pause() {
    if (throw_exception) throw std::runtime_error("vector env blew up");
    if (delay.count() == 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
  }

  asio::awaitable<tl::expected<korvex::env::types::ResetResult, ks::EnvRuntimeError>> do_reset(
      std::string kind, korvex::env::types::ResetRequest request) {
    Record r;
    r.kind = std::move(kind);
    r.seeds = request.seeds;
    r.env_indices = request.env_indices;
    r.timeout_ms = request.timeout_ms;
    r.options = request.options;
    calls_->push_back(r);
    co_await pause();
    if (fail) co_return tl::unexpected(*fail);
    korvex::env::types::ResetResult out;
    out.observations = observations(request.env_indices.empty() ? n_ : request.env_indices.size());
    taken_ = phases;
    co_return out;
  }

  std::vector<ks::SpaceValue> observations(std::size_t asked) const {
    const std::size_t count = observations_returned == SIZE_MAX ? asked : observations_returned;
    std::vector<ks::SpaceValue> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(value_fixtures::f32_value({0.25f, observation_high}, {2}));
    return out;
  }

  static Record record(std::string kind) {
    Record r;
    r.kind = std::move(kind);
    return r;
  }

  std::size_t n_;
  std::shared_ptr<std::vector<Record>> calls_;
  ks::EnvContract contract_;
  EndpointPhases taken_;
};

// `n` environments tagged 0..n-1 sharing one journal.
inline std::vector<std::unique_ptr<TestEnv>> make_envs(int n, const std::shared_ptr<Journal>& journal) {
  std::vector<std::unique_ptr<TestEnv>> envs;
  for (int i = 0; i < n; ++i) envs.push_back(std::make_unique<TestEnv>(i, journal));
  return envs;
}

}  // namespace env_test
