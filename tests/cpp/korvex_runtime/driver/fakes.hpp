// In-process stand-ins for a route's environment, model and observers, with
// every request they receive recorded, and a helper that runs a route on a
// small thread pool and hands back its result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/version.hpp"
#include "korvex_runtime/episodes.hpp"
#include "korvex_runtime/driver/internal/route.hpp"
#include "korvex_runtime/runtime_driver.hpp"

namespace korvex_runtime::testing {

using korvex_base::Duration;
using korvex::env::v1::ResetRequest;
using korvex::env::v1::StepRequest;
using korvex::model::v1::PredictRequest;

// Autoreset modes as plain ints; make_spec casts them to the proto enum.
inline constexpr int kUnspecified = 0;
inline constexpr int kNextStep = 1;
inline constexpr int kDisabled = 3;

// Builds a spec whose episode budget, seeds and episode caps keep their defaults. A test that
// needs a route to end on a budget or cap sets it on the returned copy.
inline RuntimeSessionSpec make_spec(int autoreset_mode = kDisabled, std::uint64_t num_envs = 1,
                                    bool subset_step = false) {
  RuntimeSessionSpec spec;
  spec.session_id = "s1";
  spec.env_id = "e1";
  spec.env_component_id = "local-env";
  spec.model_component_id = "local-model";
  spec.workflow_edition = std::string(korvex_base::kWorkflowEdition);
  // Calling the mutable accessors is enough to mark both spaces as present, though they stay
  // empty.
  spec.env_contract.mutable_spec()->mutable_action_space();
  spec.env_contract.mutable_spec()->mutable_observation_space();
  spec.env_contract.set_autoreset_mode(static_cast<korvex::core::v1::AutoresetMode>(autoreset_mode));
  spec.num_envs = num_envs;
  spec.subset_step = subset_step;
  spec.close_env = true;
  // These three limits are far longer than the 20 s watchdog in drive, so a test of one timeout
  // shortens just that field and the others stay out of its way.
  spec.reset_timeout = Duration::from_secs(300);
  spec.predict_timeout = Duration::from_secs(300);
  spec.step_timeout = Duration::from_secs(300);
  spec.close_timeout = Duration::from_secs(5);
  spec.telemetry_interval = Duration::zero();
  return spec;
}

// Suspends until the operation is abandoned (or an hour passes).
inline asio::awaitable<void> hang() {
  // A cancelled wait throws out of the co_await, so code placed after hang() runs only if the full
  // hour passes.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// Settings a test makes before the run and records it reads afterwards. The fake's methods hold mu
// around their accesses; tests read the fields without it once drive has joined the pool.
struct EnvScript {
  std::mutex mu;
  // Behaviour.
  std::int64_t episode_length = 0;  // steps after which a lane's episode ends; 0: never
  bool hang_reset = false;
  bool hang_step = false;
  bool hang_close = false;
  // Makes step throw an exception, as opposed to returning an error value.
  bool throw_on_step = false;
  // As an environment server's episode tracker does: a lane reset in the
  // middle of an episode reports that episode (truncated) with its next step.
  bool report_interrupted = false;
  // A hostile environment: every step reply also reports this many
  // completions of the lane's current episode and of episodes never started.
  int flood = 0;
  // What arrived.
  std::vector<ResetRequest> resets;
  // Requests in order of arrival, logged even when the call then hangs or throws.
  std::vector<StepRequest> steps;
  int closes = 0;
  // Steps taken in the lane's current episode; back to 0 on a reset and when the episode reaches
  // episode_length.
  std::map<std::uint32_t, std::int64_t> lane_steps;
  std::map<std::uint32_t, std::int64_t> lane_started_ns;
  std::map<std::uint32_t, std::string> lane_episode;  // empty once it ended
  // Episodes cut short by a reset, held here until the next step reply carries them out. Stays
  // empty unless report_interrupted is set.
  std::vector<korvex::env::v1::EpisodeMetadata> interrupted;
  std::uint64_t observations = 0;

  // Numbers observations from 1 across resets and steps alike: the first reset yields obs-1 and
  // the step after it obs-2. The caller must hold mu, since the counter is shared.
  korvex::spaces::v1::SpaceValue next_observation() {
    korvex::spaces::v1::SpaceValue v;
    v.add_leaves("obs-" + std::to_string(++observations));
    return v;
  }
};

// Environment endpoint that answers from its script. Copies share the script through the pointer,
// so a test can give one copy to the driver and read what arrived through its own.
class FakeEnv {
 public:
  FakeEnv() : s_(std::make_shared<EnvScript>()) {}
  explicit FakeEnv(std::shared_ptr<EnvScript> s) : s_(std::move(s)) {}
  std::shared_ptr<EnvScript> script() const { return s_; }

  asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>> reset(ResetRequest request) {
    bool hang_now = false;
    RuntimeEnvReset reply;
    {
      std::lock_guard lock(s_->mu);
      hang_now = s_->hang_reset;
      auto lanes = lanes_of(request.env_indices(), request.episode_ids_size());
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        const std::uint32_t index = lanes[i];
        // Has to come before the lane's id, step count and start time are overwritten below,
        // because the record is built from the old values. A lane whose episode has ended, or that
        // never had one, holds an empty id and reports nothing.
        if (s_->report_interrupted && !s_->lane_episode[index].empty()) {
          korvex::env::v1::EpisodeMetadata cut;
          cut.set_episode_id(s_->lane_episode[index]);
          cut.set_env_index(index);
          cut.set_step_count(s_->lane_steps[index]);
          cut.set_truncated(true);
          cut.set_start_timestamp_ns(s_->lane_started_ns[index]);
          cut.set_end_timestamp_ns(now_unix_ns());
          s_->interrupted.push_back(std::move(cut));
        }
        // Ids are matched to lanes by position, not by lane number: indices {2, 0} with ids {a, b}
        // put a on lane 2 and b on lane 0. A lane beyond the end of the id list gets an empty id.
        s_->lane_episode[index] = i < static_cast<std::size_t>(request.episode_ids_size()) ? request.episode_ids(
                                                                                                  static_cast<int>(i))
                                                                                            : std::string();
        s_->lane_steps[index] = 0;
        s_->lane_started_ns[index] = now_unix_ns();
      }
      s_->resets.push_back(request);
      *reply.response.mutable_observation() = s_->next_observation();
    }
    // Suspends only after the lock's block has closed. Holding mu across the wait would block
    // every other call on the script, and a coroutine may resume on another pool thread, while a
    // std::mutex must be unlocked by the thread that locked it.
    if (hang_now) co_await hang();
    co_return reply;
  }

  // Fills the reply in a fixed order: episodes interrupted earlier, then for each lane the flood
  // records, a reward of 1.0 and, when due, the lane's own completion. Lanes advance even if the
  // call then throws or hangs.
  asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>> step(StepRequest request) {
    bool hang_now = false;
    bool throw_now = false;
    RuntimeEnvStep reply;
    {
      std::lock_guard lock(s_->mu);
      hang_now = s_->hang_step;
      throw_now = s_->throw_on_step;
      auto lanes = lanes_of(request.env_indices(), request.episode_ids_size());
      // Delivers the interrupted episodes with whichever step comes next, even if it addresses
      // other lanes. The clear that follows keeps them from being sent again.
      for (auto& cut : s_->interrupted) *reply.response.add_completed_episodes() = std::move(cut);
      s_->interrupted.clear();
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        const std::uint32_t e = lanes[i];
        const std::string id =
            i < static_cast<std::size_t>(request.episode_ids_size()) ? request.episode_ids(static_cast<int>(i)) : "";
        // With a flood of 6, records 0 and 4 name the current episode on its own lane, record 2
        // names it on the lane index above, and records 1, 3 and 5 carry ids that were never
        // started.
        for (int k = 0; k < s_->flood; ++k) {
          auto* junk = reply.response.add_completed_episodes();
          junk->set_episode_id(k % 2 == 0 ? id : "never-started-" + std::to_string(k));
          junk->set_env_index(k % 3 == 2 ? e + 1 : e);
          junk->set_terminated(true);
        }
        reply.response.add_rewards(1.0);
        // Counted from 1, so an episode_length of 2 ends the episode on its second step, with
        // step_count 2 and a cumulative reward of 2.0.
        const std::int64_t n = ++s_->lane_steps[e];
        if (s_->episode_length > 0 && n >= s_->episode_length) {
          auto* done = reply.response.add_completed_episodes();
          done->set_episode_id(i < static_cast<std::size_t>(request.episode_ids_size()) ? request.episode_ids(i) : "");
          done->set_env_index(e);
          done->set_step_count(n);
          done->set_cumulative_reward(static_cast<double>(n));
          done->set_terminated(true);
          done->set_start_timestamp_ns(s_->lane_started_ns[e]);
          done->set_end_timestamp_ns(now_unix_ns());
          // Restarts the count without waiting for a reset, so under next-step autoreset the
          // following step is already the first of the next episode.
          s_->lane_steps[e] = 0;
          s_->lane_started_ns[e] = now_unix_ns();
          // An empty id tells a later reset that nothing was interrupted; otherwise the finished
          // episode would be reported a second time.
          s_->lane_episode[e].clear();
        } else if (s_->lane_episode[e].empty()) {
          s_->lane_episode[e] = id;  // begun by the environment itself
        }
      }
      s_->steps.push_back(request);
      *reply.response.mutable_observation() = s_->next_observation();
    }
    // Thrown outside the lock and after the request is logged, so a test can still see the step
    // that failed.
    if (throw_now) throw std::runtime_error("environment exploded");
    if (hang_now) co_await hang();
    co_return reply;
  }

  // Counts the call before it may hang, so closes includes an attempt that is later abandoned. The
  // limit passed in is ignored.
  asio::awaitable<tl::expected<void, std::string>> close(Duration) {
    bool hang_now = false;
    {
      std::lock_guard lock(s_->mu);
      ++s_->closes;
      hang_now = s_->hang_close;
    }
    if (hang_now) co_await hang();
    co_return tl::expected<void, std::string>{};
  }

 private:
  // An empty index list addresses the whole batch, and the number of ids then gives its size: no
  // indices and 3 ids yield {0, 1, 2}. With neither, the result is empty and no lane is touched.
  static std::vector<std::uint32_t> lanes_of(const google::protobuf::RepeatedField<std::uint32_t>& indices,
                                             int id_count) {
    if (!indices.empty()) return {indices.begin(), indices.end()};
    std::vector<std::uint32_t> all;
    for (int i = 0; i < id_count; ++i) all.push_back(static_cast<std::uint32_t>(i));
    return all;
  }
  std::shared_ptr<EnvScript> s_;
};

// The model's counterpart of EnvScript, with the same locking: the fake's methods take mu, and
// tests read the records after the run.
struct ModelScript {
  std::mutex mu;
  // Behaviour.
  int chunk = 1;  // actions per answer
  // What history_negotiated answers. When true, the driver's predict requests carry a step number
  // and the observations buffered since the last predict.
  bool history = false;
  bool hang_predict = false;
  // Blocks the thread the predict runs on this long before it answers, as a
  // model called on the run's own thread does.
  std::chrono::milliseconds block_predict{0};
  bool hang_reset_adapter = false;
  // Cancelled by the first eviction, as a Ctrl-C that lands in the model's
  // episode-end callback cancels a local run.
  std::optional<korvex_base::async::CancellationToken> cancel_on_evict;
  int extra_results = 0;    // added to (or, negative, removed from) the answer count
  bool wrong_request_id = false;
  // What arrived.
  std::vector<std::vector<PredictRequest>> predicts;
  std::vector<korvex::model::v1::ResetAdapterRequest> evictions;
  std::vector<korvex::model::v1::ReleaseAdapterRequest> releases;
  // Number of predict calls logged at the moment cancel_on_evict fired; comparing it with the
  // final size of predicts shows whether more were sent after the cancel.
  std::size_t predicts_when_cancelled = 0;
};

// Model endpoint that answers from a shared script, so a test's copy sees what the driver's copy
// received.
class FakeModel {
 public:
  FakeModel() : s_(std::make_shared<ModelScript>()) {}
  std::shared_ptr<ModelScript> script() const { return s_; }

  // Logs the whole group as one entry of predicts, then builds the answers under the lock and
  // blocks or hangs outside it. The size of predicts is therefore the number of calls, not of
  // requests.
  asio::awaitable<GroupedPrediction> predict_group(std::vector<PredictRequest> requests) {
    bool hang_now = false;
    std::chrono::milliseconds block{0};
    GroupedPrediction out;
    {
      std::lock_guard lock(s_->mu);
      hang_now = s_->hang_predict;
      block = s_->block_predict;
      s_->predicts.push_back(requests);
      // The count can differ from the number of requests: one request with extra_results 1 gets
      // two answers, and with -1 it gets none because the loop does not run.
      int count = static_cast<int>(requests.size()) + s_->extra_results;
      for (int k = 0; k < count; ++k) {
        RuntimeModelPrediction p;
        // The modulo lets surplus answers reuse requests: with one request and two answers, both
        // echo request 0.
        const auto& request = requests[static_cast<std::size_t>(k) % requests.size()];
        if (request.has_context()) *p.response.mutable_context() = request.context();
        // Runs after the context is echoed, so only the request id is replaced and the rest of the
        // context still matches the request.
        if (s_->wrong_request_id) p.response.mutable_context()->set_request_id("e1:step_observation:999999");
        // A chunk of 3 gives act-0, act-1 and act-2; a chunk of 0 leaves a response without
        // actions.
        for (int a = 0; a < s_->chunk; ++a) p.response.add_actions()->add_leaves("act-" + std::to_string(a));
        out.push_back(std::move(p));
      }
    }
    // A real sleep that occupies the pool thread, unlike hang(), which gives the thread back while
    // it waits.
    if (block.count() > 0) std::this_thread::sleep_for(block);
    if (hang_now) co_await hang();
    co_return out;
  }

  asio::awaitable<tl::expected<void, RuntimeError>> reset_adapter(korvex::model::v1::ResetAdapterRequest request) {
    bool hang_now = false;
    {
      std::lock_guard lock(s_->mu);
      hang_now = s_->hang_reset_adapter;
      s_->evictions.push_back(std::move(request));
      // Testing is_cancelled first keeps later evictions from overwriting the count. Since mu is
      // held here and in predict_group, no predict can be logged between taking the count and
      // cancelling.
      if (s_->cancel_on_evict && !s_->cancel_on_evict->is_cancelled()) {
        s_->predicts_when_cancelled = s_->predicts.size();
        s_->cancel_on_evict->cancel();
      }
    }
    if (hang_now) co_await hang();
    co_return tl::expected<void, RuntimeError>{};
  }

  asio::awaitable<tl::expected<void, std::string>> release_adapter(korvex::model::v1::ReleaseAdapterRequest request) {
    // The lock may span the whole body because nothing here suspends; methods that can hang
    // confine it to a block.
    std::lock_guard lock(s_->mu);
    s_->releases.push_back(std::move(request));
    co_return tl::expected<void, std::string>{};
  }

  bool history_negotiated() const {
    std::lock_guard lock(s_->mu);
    return s_->history;
  }

 private:
  std::shared_ptr<ModelScript> s_;
};

// Observer that lets each hook it overrides succeed and records its name. Some hooks also keep a
// copy of their event, while session_started, session_ended and on_telemetry leave just the name.
class RecordingHooks : public hooks::RuntimeHooks {
 public:
  Outcome session_started(hooks::SessionStartedEvent) override { return note("session_started"); }
  Outcome episode_started(hooks::EpisodeStartedEvent e) override {
    {
      // The lock's block ends before note is called, because note takes the same non-recursive
      // mutex.
      std::lock_guard lock(mu);
      started.push_back(e);
    }
    return note("episode_started");
  }
  Outcome episode_completed(hooks::EpisodeCompletedEvent e) override {
    {
      std::lock_guard lock(mu);
      completed.push_back(e);
    }
    return note("episode_completed");
  }
  Outcome step_completed(hooks::StepCompletedEvent e) override {
    {
      std::lock_guard lock(mu);
      step_events.push_back(e);
    }
    return note("step_completed");
  }
  Outcome session_ended(hooks::SessionEndedEvent) override { return note("session_ended"); }
  Outcome session_failed(hooks::SessionFailedEvent e) override {
    {
      std::lock_guard lock(mu);
      failures.push_back(e.error);
    }
    return note("session_failed");
  }
  Outcome log(hooks::LogEvent e) override {
    {
      std::lock_guard lock(mu);
      logs.push_back(e.message);
    }
    return note("log");
  }
  Outcome on_telemetry(hooks::TelemetrySnapshotEvent) override { return note("on_telemetry"); }

  // Returns a copy made under the lock, so it can also be called while the route is still running.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return names;
  }

  std::mutex mu;
  std::vector<std::string> names;
  std::vector<hooks::EpisodeStartedEvent> started;
  std::vector<hooks::EpisodeCompletedEvent> completed;
  std::vector<hooks::StepCompletedEvent> step_events;
  std::vector<std::string> failures;
  std::vector<std::string> logs;

 private:
  // Takes the name by value so that it lives in the coroutine's frame; a reference to the caller's
  // temporary string could dangle by the time the body runs.
  Outcome note(std::string name) {
    {
      std::lock_guard lock(mu);
      names.push_back(std::move(name));
    }
    co_return tl::expected<void, HookError>{};
  }
};

// A route's state outside any run, for the parts of a turn that need no
// environment or model.
struct StandaloneRoute {
  // Both executors come from the same io_context, so spawned work waits until the test calls
  // io.run().
  explicit StandaloneRoute(RuntimeSessionSpec spec)
      : route(make_fields(std::move(spec)), io.get_executor(), io.get_executor(), {}) {}
  static driver::DriverFields make_fields(RuntimeSessionSpec spec) {
    driver::DriverFields fields;
    fields.spec = std::move(spec);
    fields.hooks = std::make_shared<hooks::NoopRuntimeHooks>();
    return fields;
  }
  // Declared before route because members are built in this order: the executors exist when route
  // is constructed, and io is destroyed after it.
  asio::io_context io;
  driver::Route route;
};

using RunOutcome = tl::expected<RuntimeReport, RuntimeError>;

// Runs the route to its end on `threads` threads. A route still running
// after `watchdog` is cancelled, so a route that would never end fails its
// test instead of hanging it.
inline RunOutcome drive(RuntimeDriver driver, korvex_base::async::CancellationToken token = {},
                        std::size_t threads = 3, std::chrono::seconds watchdog = std::chrono::seconds(20)) {
  asio::thread_pool pool(threads);
  auto run = std::move(driver).run_with_cancellation_reason(token, "interrupted by the host (signal)");
  auto future = asio::co_spawn(pool, std::move(run), asio::use_future);
  // Cancelling only asks the route to stop. The get() below still waits for it to wind down, so
  // the test receives the real outcome, or the exception if the run threw one.
  if (future.wait_for(watchdog) != std::future_status::ready) token.cancel();
  RunOutcome outcome = future.get();
  // Drops whatever is still pending on the pool. With join alone, an operation left in hang()
  // could hold the test for up to an hour.
  pool.stop();
  pool.join();
  return outcome;
}

// A successful outcome gives a fixed text, so comparing it with an expected error fails with a
// readable message and never reads a missing error.
inline std::string error_text(const RunOutcome& outcome) {
  return outcome ? std::string("(no error)") : to_string(outcome.error());
}

}  // namespace korvex_runtime::testing
