// The Join request dispatcher on its own: each request kind answered by
// handle_env_request against the test environment, without a network.
#include "korvex_grpc/env/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "env_server_support.hpp"
#include "korvex_base/log.hpp"

namespace korvex_grpc::env {
namespace {

using namespace testing;
namespace log = korvex_base::log;

// Drives the dispatcher on the test's own thread. A test's calls share tracker_, so episodes
// started by a reset are still known to a later step or close, while googletest builds a new
// fixture, and so an empty tracker, for each test.
class DispatchTest : public ::testing::Test {
 protected:
  // For requests that must be answered: value() throws when the dispatcher gives no reply, which
  // fails the test.
  pb::JoinResponse handle(std::shared_ptr<TestEnv> env, pb::JoinRequest request, bool lanes) {
    auto future = asio::co_spawn(io_, handle_env_request(std::move(env), tracker_, std::move(request), lanes),
                                 asio::use_future);
    // A context that has run out of work stays stopped, and a second run() would return at once
    // and leave future.get() blocked forever. Restarting it lets one test make several calls.
    io_.restart();
    io_.run();
    return future.get().value();
  }

  // Hands back the optional as it is, since no reply is a valid outcome here. `stop` may be null;
  // otherwise it has to outlive the call, which holds because io_.run() finishes the coroutine
  // before this returns.
  std::optional<pb::JoinResponse> handle_stopping(std::shared_ptr<TestEnv> env, pb::JoinRequest request,
                                                  const StopEndedWorkers* stop) {
    auto future = asio::co_spawn(io_,
                                 handle_env_request(std::move(env), tracker_, std::move(request), false, std::nullopt,
                                                    std::chrono::steady_clock::now(), stop),
                                 asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  std::shared_ptr<TestEnv> make_env(TestEnv::Options options) { return std::make_shared<TestEnv>(options); }

  asio::io_context io_;
  SharedTracker tracker_ = std::make_shared<korvex_base::async::AsyncMutexed<EpisodeTracker>>();
};

TEST_F(DispatchTest, RequestWithoutKindIsUnsupportedWithOnlyTotalTime) {
  pb::JoinRequest request;
  request.set_request_id("x-1");
  auto reply = handle(make_env({}), request, false);
  EXPECT_EQ(reply.request_id(), "x-1");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), pb::ENV_ERROR_CODE_UNSUPPORTED);
  EXPECT_TRUE(reply.error().is_recoverable());
  EXPECT_EQ(reply.error().message(),
            "empty or unrecognized Join request (a newer-edition arm this build does not implement?)");
  EXPECT_TRUE(reply.has_endpoint_total_ns());
  // The timing fields track presence, so a phase that did not happen is absent and not zero. No
  // environment call was made here, which leaves only the total.
  EXPECT_FALSE(reply.has_decode_ns() || reply.has_user_ns() || reply.has_encode_ns() || reply.has_queue_ns() ||
               reply.has_lane_skew_ns());
}

TEST_F(DispatchTest, ConfigureAcceptsOnlyEditionsThisBuildImplements) {
  struct Case {
    std::string edition;
    std::string error;  // empty: accepted
  };
  // An empty edition means nothing was pinned and is accepted. An unknown one is refused as not
  // recoverable, with both the requested edition and the implemented list in the message.
  const Case cases[] = {
      {"", ""},
      {"2026.06-0.1.0-rc.10", ""},
      {"2027.01-1.0.0", "runtime pinned this env to workflow edition \"2027.01-1.0.0\", which this env build does not "
                        "implement (implements [\"2026.06-0.1.0-rc.10\"])"},
  };
  for (const auto& c : cases) {
    pb::JoinRequest request;
    request.set_request_id("c");
    request.mutable_configure()->set_selected_workflow_edition(c.edition);
    auto reply = handle(make_env({}), request, false);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.has_configure()) << c.edition;
    } else {
      ASSERT_TRUE(reply.has_error()) << c.edition;
      EXPECT_EQ(reply.error().code(), pb::ENV_ERROR_CODE_INVALID_ACTION);
      EXPECT_FALSE(reply.error().is_recoverable());
      EXPECT_EQ(reply.error().message(), c.error);
    }
  }
}

TEST_F(DispatchTest, RefusedLaneListsNeverReachTheEnvironment) {
  struct Case {
    const char* name;
    bool lanes;
    pb::JoinRequest request;
    pb::EnvErrorCode code;
    std::string message;
    std::string event;
  };
  // Two valid lanes with a single seed, so the seed count is the only thing wrong with this
  // request.
  auto reset_with_seeds = reset_request("r", {0, 1});
  reset_with_seeds.mutable_reset()->add_seeds(7);
  // With four lanes the valid indices are 0 to 3, so 4 is the first one out of range. `lanes`
  // matters only to stepping: a subset step is refused outright without it, while the last row
  // gets as far as the duplicate check for a reset with it off.
  const Case cases[] = {
      {"subset step on a vector endpoint", false, step_request("s", {0}), pb::ENV_ERROR_CODE_UNSUPPORTED,
       "subset stepping (StepRequest.env_indices) is not supported by this environment",
       "StepRequest.env_indices set but this env does not step lanes"},
      {"duplicate lane", true, step_request("s", {2, 2}), pb::ENV_ERROR_CODE_INVALID_ACTION,
       "subset step: duplicate env_index 2", "env step failed"},
      {"lane out of range", true, step_request("s", {4}), pb::ENV_ERROR_CODE_INVALID_ACTION,
       "subset step: env_index 4 out of range for num_envs 4", "env step failed"},
      {"reset seed count", true, reset_with_seeds, pb::ENV_ERROR_CODE_INVALID_ACTION,
       "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per reset lane, or none)",
       "env reset failed"},
      {"reset duplicate lane", false, reset_request("r", {1, 1}), pb::ENV_ERROR_CODE_INVALID_ACTION,
       "partial reset: duplicate env_index 1", "env reset failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::Capture capture("info");
    auto env = make_env({.num_envs = 4, .steps_lanes = c.lanes});
    auto reply = handle(env, c.request, c.lanes);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_TRUE(reply.error().is_recoverable());
    EXPECT_EQ(reply.error().message(), c.message);
    // TestEnv adds a record for each reset or step that has held its lanes, so an empty list shows
    // that the refusal came before the environment was called.
    EXPECT_TRUE(env->records().empty());
    auto events = capture.with_message(c.event);
    ASSERT_EQ(events.size(), 1u);
    // Position 0 makes this a prefix check: the event must be logged inside the request's span,
    // whatever fields follow the span's name.
    EXPECT_EQ(events[0].spans.find("korvex.grpc.server.handle_request"), 0u) << events[0].spans;
  }
}

// A reply is withheld only when the failure carries workers_ended and the stop check, once asked,
// says yes. In the last row the check would say yes but is not even asked, because the flag is
// unset.
TEST_F(DispatchTest, AFailureWithTheWorkersEndedIsTheStopOnlyWhenTheStopSaysSo) {
  struct Case {
    const char* name;
    bool workers_ended;
    std::optional<bool> stop;  // none: no stop check given
    bool answered;
    bool asked;
  };
  const Case cases[] = {
      {"workers ended, the server's stop", true, true, false, true},
      {"workers ended, no stop", true, false, true, true},
      {"workers ended, no stop check", true, std::nullopt, true, false},
      {"another failure", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::Capture capture("info");
    auto env = make_env({});
    // The text is the same in all four rows, so the decision has to come from the flag and the
    // stop check, not from the message.
    error::EnvError failure = error::EnvError::make(error::EnvErrorCode::Internal, "step failed: KeyboardInterrupt: ");
    failure.workers_ended = c.workers_ended;
    env->step_failure = failure;
    int asked = 0;
    // The coroutine reads its captures through the lambda object, so `stop` must stay alive until
    // the call is over. The value_or(false) default goes unused, since a null pointer is passed
    // for the row without a check.
    StopEndedWorkers stop = [&asked, says = c.stop.value_or(false)]() -> asio::awaitable<bool> {
      ++asked;
      co_return says;
    };
    auto reply = handle_stopping(env, step_request("s"), c.stop ? &stop : nullptr);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    // The log follows the answer: a failure put down to the stop is not reported as a failed step
    // either.
    EXPECT_TRUE(capture.with_message("env step failed").size() == (c.answered ? 1u : 0u));
    if (!c.answered) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value() && reply->has_error());
    EXPECT_EQ(reply->error().code(), pb::ENV_ERROR_CODE_INTERNAL);
    EXPECT_EQ(reply->error().message(), "step failed: KeyboardInterrupt: ");
  }
}

TEST_F(DispatchTest, SubsetStepAnswersTheRequestedLanesInRequestOrder) {
  auto env = make_env({.num_envs = 4, .steps_lanes = true});
  ASSERT_TRUE(handle(env, reset_request("r"), true).has_reset());
  // TestEnv sorts the lanes before locking them and leaves env_indices out of its reply. The order
  // 2, 0 must therefore be filled in by the dispatcher from the request.
  auto reply = handle(env, step_request("s", {2, 0}), true);
  ASSERT_TRUE(reply.has_step()) << reply.DebugString();
  EXPECT_EQ(std::vector<std::uint32_t>(reply.step().env_indices().begin(), reply.step().env_indices().end()),
            (std::vector<std::uint32_t>{2, 0}));
}

TEST_F(DispatchTest, FullResetStartsOneEpisodePerLaneWithSeedsAndIds) {
  auto env = make_env({.num_envs = 2});
  // No lane list means a full reset. Three ids for two lanes leave "extra" unused, and the single
  // seed goes to lane 0, so lane 1 has none. A partial reset would refuse such a seed count.
  auto request = reset_request("r", {}, {"a", "b", "extra"});
  request.mutable_reset()->add_seeds(11);
  ASSERT_TRUE(handle(env, request, false).has_reset());
  pb::JoinRequest close = close_request("c");
  auto reply = handle(env, close, false);
  ASSERT_TRUE(reply.has_close());
  std::map<std::uint32_t, pb::EpisodeMetadata> by_lane;
  // TestEnv's close() returns no episodes, so these come from the tracker. Keying them by lane
  // makes the checks independent of their order in the reply.
  for (const auto& e : reply.close().final_episodes()) by_lane[e.env_index()] = e;
  ASSERT_EQ(by_lane.size(), 2u);
  EXPECT_EQ(by_lane[0].episode_id(), "a");
  EXPECT_EQ(by_lane[0].seed(), 11);
  EXPECT_EQ(by_lane[1].episode_id(), "b");
  EXPECT_FALSE(by_lane[1].has_seed());
  // The episode was still running when the close arrived, so it is reported as truncated.
  EXPECT_TRUE(by_lane[1].truncated());
}

TEST_F(DispatchTest, EnvironmentTimingsAreCopiedOnlyWhenMeasured) {
  auto env = make_env({});
  auto reply = handle(env, render_request("v"), false);
  ASSERT_TRUE(reply.has_render());
  EXPECT_EQ(reply.render().frame(), "png-bytes");
  // TestEnv measures only user_ns, with 3 for a render. The phases it leaves unset must stay
  // absent and not turn up as zeros.
  EXPECT_EQ(reply.user_ns(), 3u);
  EXPECT_FALSE(reply.has_decode_ns());
  EXPECT_FALSE(reply.has_encode_ns());
  EXPECT_FALSE(reply.has_queue_ns());
  EXPECT_FALSE(reply.has_lane_skew_ns());
}

TEST_F(DispatchTest, EveryReplyIsLoggedWithItsKindAndPayloadSize) {
  log::testing::Capture capture("debug");
  auto reply = handle(make_env({}), render_request("v"), false);
  auto events = capture.with_message("env join response prepared");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("response_kind"), "render_ok");
  // The 9 bytes are the length of "png-bytes", so the size covers the frame alone and not the
  // whole encoded reply.
  EXPECT_EQ(*events[0].field("payload_bytes"), "9");
  // Comparing the full string also proves that the request's span is the only one open around the
  // event.
  EXPECT_EQ(events[0].spans, "korvex.grpc.server.handle_request{request_id=v request_kind=render}");
}

}  // namespace
}  // namespace korvex_grpc::env
