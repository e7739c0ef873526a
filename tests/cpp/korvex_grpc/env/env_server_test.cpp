// The environment server end to end: real servers on 127.0.0.1 port 0 and on
// Unix sockets, driven through the generated stub.
#include "korvex_grpc/env/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "env_server_support.hpp"
#include "korvex_base/log.hpp"
#include "korvex_proto/negotiation.hpp"
#include "support/raw_unary_call.hpp"

namespace korvex_grpc::env {
namespace {

using korvex_test::raw_unary_call;

using namespace testing;
using namespace std::chrono_literals;
namespace log = korvex_base::log;

class EnvServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KORVEX_ALLOW_REMOTE_SHUTDOWN"); }
};

pb::HandshakeRequest handshake_request(std::string generation) {
  pb::HandshakeRequest request;
  request.mutable_base()->set_protocol_generation(std::move(generation));
  request.mutable_base()->mutable_peer_info()->set_component("korvex-test");
  request.mutable_base()->add_supported_workflow_editions("2026.06-0.1.0-rc.10");
  return request;
}

TEST_F(EnvServerTest, HandshakeAnswersContractAndCapabilitiesForCompatibleGeneration) {
  struct Case {
    bool steps_lanes;
    std::size_t lanes;
  };
  for (Case c : {Case{false, 3}, Case{true, 4}}) {
    auto served = Served::start({.num_envs = c.lanes, .steps_lanes = c.steps_lanes});
    grpc::ClientContext context;
    set_deadline(context);
    pb::HandshakeResponse response;
    auto status = served.stub->Handshake(&context, handshake_request(" korvex-wire-v1 "), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.base().compatible());
    EXPECT_FALSE(response.base().has_error_message());
    EXPECT_EQ(response.base().peer_info().component(), "korvex-env");
    EXPECT_EQ(std::vector<std::string>(response.base().supported_workflow_editions().begin(),
                                       response.base().supported_workflow_editions().end()),
              korvex_proto::supported_workflow_editions());
    ASSERT_TRUE(response.has_env_contract());
    EXPECT_EQ(response.env_contract().num_envs(), c.lanes);
    EXPECT_EQ(response.env_contract().spec().id(), "TestEnv-v0");
    if (c.steps_lanes) {
      ASSERT_EQ(response.base().capabilities().size(), 1u);
      EXPECT_EQ(response.base().capabilities().at("subset_step"), "true");
    } else {
      EXPECT_TRUE(response.base().capabilities().empty());
    }
  }
}

TEST_F(EnvServerTest, HandshakeWithOtherGenerationIsIncompatibleWithoutContract) {
  auto served = Served::start({});
  grpc::ClientContext context;
  set_deadline(context);
  pb::HandshakeResponse response;
  auto status = served.stub->Handshake(&context, handshake_request("korvex-wire-v2"), &response);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(response.base().compatible());
  EXPECT_EQ(response.base().error_message(), "protocol generation korvex-wire-v2 not compatible with server korvex-wire-v1");
  EXPECT_FALSE(response.has_env_contract());
}

TEST_F(EnvServerTest, HandshakeRefusalShowsAHostileGenerationEscaped) {
  auto served = Served::start({});
  grpc::ClientContext context;
  set_deadline(context);
  pb::HandshakeResponse response;
  auto status = served.stub->Handshake(&context, handshake_request("gen\nFORGED\x1b[31m\u2028"), &response);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(response.base().compatible());
  EXPECT_EQ(response.base().error_message(),
            R"(protocol generation gen\nFORGED\u{1b}[31m\u{2028} not compatible with server korvex-wire-v1)");
}

TEST_F(EnvServerTest, RequestsWithoutBaseAreInvalidArguments) {
  auto served = Served::start({});
  {
    grpc::ClientContext context;
    set_deadline(context);
    pb::HandshakeResponse response;
    auto status = served.stub->Handshake(&context, pb::HandshakeRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "handshake request missing base");
  }
  {
    grpc::ClientContext context;
    set_deadline(context);
    pb::ShutdownResponse response;
    auto status = served.stub->Shutdown(&context, pb::ShutdownRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "shutdown request missing base");
  }
}

TEST_F(EnvServerTest, MalformedHandshakeAndShutdownRequestsAreInternalNamingTheFieldAtFault) {
  auto served = Served::start({});
  struct Case {
    const char* method;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/korvex.env.v1.EnvService/Handshake", std::string("\x08\x01", 2),
       "failed to decode Protobuf message: HandshakeRequest.base: invalid wire type: Varint (expected LengthDelimited)"},
      {"/korvex.env.v1.EnvService/Handshake", std::string("\x0a\x04\x0a\x02\xc3\x28", 6),
       "failed to decode Protobuf message: HandshakeRequest.protocol_generation: HandshakeRequest.base: invalid string "
       "value: data is not UTF-8 encoded"},
      {"/korvex.env.v1.EnvService/Shutdown", std::string("\x0a\x02\x08\x01", 4),
       "failed to decode Protobuf message: ShutdownRequest.reason: ShutdownRequest.base: invalid wire type: Varint "
       "(expected LengthDelimited)"},
  };
  for (const auto& c : cases) {
    const grpc::Status status = raw_unary_call(*served.channel, c.method, c.bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
}

TEST_F(EnvServerTest, EveryMethodRefusesAWrongOrMissingToken) {
  EnvServerConfig config;
  config.options.token = "s3cret";
  config.options.allow_remote_shutdown = true;
  auto served = Served::start({}, std::move(config));
  for (std::string token : {"", "s3cre", "s3cret!", "S3cret"}) {
    SCOPED_TRACE(token);
    {
      grpc::ClientContext context;
      set_deadline(context);
      if (!token.empty()) context.AddMetadata("authorization", token);
      pb::HandshakeResponse response;
      auto status = served.stub->Handshake(&context, handshake_request("korvex-wire-v1"), &response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(status.error_message(), "invalid env token");
    }
    {
      grpc::ClientContext context;
      set_deadline(context);
      if (!token.empty()) context.AddMetadata("authorization", token);
      pb::ShutdownRequest request;
      request.mutable_base()->set_reason("no");
      pb::ShutdownResponse response;
      auto status = served.stub->Shutdown(&context, request, &response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(status.error_message(), "invalid env token");
    }
    {
      JoinClient join(*served.stub, token);
      auto status = join.finish();
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(status.error_message(), "invalid env token");
    }
  }
  EXPECT_FALSE(served.server->trigger().is_fired());
  // The refused Join calls left the slot free.
  JoinClient join(*served.stub, "s3cret");
  auto reply = join.call(reset_request("r1"));
  EXPECT_TRUE(reply.has_reset()) << reply.DebugString();
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, SecondJoinIsRefusedWhileFirstLivesAndAdmittedAfterItEnds) {
  auto served = Served::start({});
  auto first = std::make_unique<JoinClient>(*served.stub);
  EXPECT_TRUE(first->call(reset_request("a")).has_reset());
  {
    JoinClient second(*served.stub);
    auto status = second.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "environment already has an active Join session; only one client may be connected at a time");
  }
  // The refusal did not disturb the running session.
  EXPECT_TRUE(first->call(step_request("b")).has_step());
  EXPECT_TRUE(first->close().ok());
  first.reset();
  JoinClient third(*served.stub);
  EXPECT_TRUE(third.call(reset_request("c")).has_reset());
  EXPECT_TRUE(third.close().ok());
}

// A Join that arrives while the session before it is ending is admitted
// once that session has ended, not refused: whether the client of that
// session lets go of its call a moment later (as a client dropped without a
// close does), or has cancelled it while a step it sent still runs (longer
// than a live session would be waited for).
TEST_F(EnvServerTest, JoinArrivingWhileTheSessionBeforeItEndsIsAdmittedOnceItHasEnded) {
  for (const bool cancelled_during_step : {false, true}) {
    SCOPED_TRACE(cancelled_during_step ? "cancelled during a step" : "let go a moment later");
    auto served = Served::start({.num_envs = 1});
    grpc::ClientContext first_context;
    set_deadline(first_context);
    auto first = served.stub->Join(&first_context);
    ASSERT_TRUE(first->Write(reset_request("r1")));
    pb::JoinResponse reply;
    ASSERT_TRUE(first->Read(&reply));
    if (cancelled_during_step) {
      served.env->step_delay_ms = 1500;
      ASSERT_TRUE(first->Write(step_request("s1")));
      std::this_thread::sleep_for(100ms);
      first_context.TryCancel();
    }
    std::thread let_go([&] {
      if (cancelled_during_step) return;
      std::this_thread::sleep_for(200ms);
      first->WritesDone();
    });
    JoinClient second(*served.stub);
    auto answer = second.call(reset_request("r2"));
    EXPECT_TRUE(answer.has_reset()) << answer.DebugString();
    EXPECT_TRUE(second.close().ok());
    let_go.join();
    while (first->Read(&reply)) {
    }
    (void)first->Finish();
  }
}

// The processor time this process has used so far, on every thread.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

constexpr const char* kSlotTakenText =
    "environment already has an active Join session; only one client may be connected at a time";

// Only a few Joins wait for a live session: the ones beyond them are refused
// at once, the waiting ones once the grace has passed, all alike.
TEST_F(EnvServerTest, JoinsBeyondTheFewWaitingAreRefusedAtOnceAndTheWaitingOnesAfterTheGrace) {
  auto served = Served::start({});
  JoinClient holder(*served.stub);
  ASSERT_TRUE(holder.call(reset_request("a")).has_reset());
  constexpr std::size_t kBeyond = 24;
  const auto asked = Clock::now();
  WaitingJoins joins(*served.stub, kMaxWaitingJoins + kBeyond);
  auto ended = joins.wait_ended(kMaxWaitingJoins + kBeyond, 10s);
  ASSERT_EQ(ended.size(), kMaxWaitingJoins + kBeyond);
  std::size_t at_once = 0;
  std::size_t after_grace = 0;
  for (const auto& end : ended) {
    EXPECT_EQ(end.code, grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(end.message, kSlotTakenText);
    if (end.at - asked < 500ms) ++at_once;
    if (end.at - asked >= 900ms) ++after_grace;
  }
  EXPECT_EQ(at_once, kBeyond);
  EXPECT_EQ(after_grace, kMaxWaitingJoins);
  // None of it disturbed the running session.
  EXPECT_TRUE(holder.call(step_request("b")).has_step());
  EXPECT_TRUE(holder.close().ok());
}

// Joins waiting for the slot take it in the order they arrived, each as soon
// as the session before it has ended, not on a later look at the slot.
TEST_F(EnvServerTest, WaitingJoinsTakeTheSlotInArrivalOrderAsSoonAsItIsReleased) {
  constexpr std::size_t kWaiting = 8;
  auto served = Served::start({});
  JoinClient holder(*served.stub);
  ASSERT_TRUE(holder.call(reset_request("holder")).has_reset());
  // The server takes a Join in as its call starts, and opening a call returns
  // once the call's start has been sent: opened one after another on one
  // channel, they arrive in this order however slowly the threads that then
  // drive them are scheduled.
  std::vector<std::unique_ptr<JoinClient>> joins;
  for (std::size_t i = 0; i < kWaiting; ++i) joins.push_back(std::make_unique<JoinClient>(*served.stub));
  // Each session's first reply and its client's close, in the order the
  // sessions ran; the holder's session is the first.
  std::mutex mu;
  std::vector<std::size_t> order;
  std::vector<Clock::time_point> admitted{{}};
  std::vector<Clock::time_point> closing(1);
  std::vector<std::thread> waiters;
  for (std::size_t i = 1; i <= kWaiting; ++i) {
    waiters.emplace_back([&, i] {
      JoinClient& join = *joins[i - 1];
      auto reply = join.call(reset_request("w" + std::to_string(i)));
      const auto now = Clock::now();
      EXPECT_TRUE(reply.has_reset()) << i << ": " << reply.DebugString();
      {
        std::lock_guard lock(mu);
        order.push_back(i);
        admitted.push_back(now);
        closing.push_back(Clock::now());
      }
      EXPECT_TRUE(join.close().ok());
    });
  }
  // They wait by now; the grace each was given runs out a second after it
  // arrived.
  std::this_thread::sleep_for(100ms);
  closing[0] = Clock::now();
  EXPECT_TRUE(holder.close().ok());
  for (auto& t : waiters) t.join();
  std::vector<std::size_t> arrival(kWaiting);
  std::iota(arrival.begin(), arrival.end(), 1);
  EXPECT_EQ(order, arrival);
  ASSERT_EQ(admitted.size(), kWaiting + 1);
  // From a session's end (its client closing) to the next one's first reply.
  std::vector<std::chrono::microseconds> handovers;
  for (std::size_t i = 1; i <= kWaiting; ++i) {
    const auto handover = std::chrono::duration_cast<std::chrono::microseconds>(admitted[i] - closing[i - 1]);
    EXPECT_GE(handover, 0us) << "session " << i << " began before the one before it ended";
    handovers.push_back(handover);
  }
  std::sort(handovers.begin(), handovers.end());
  // A hand-over takes about a millisecond on an idle machine and some tens
  // of milliseconds at most on a heavily loaded one; the bounds leave room
  // for a worse one. A release that did not wake the waiting Joins would
  // leave the first of them asleep until its grace ran out, 1 s after it
  // arrived and so some 900 ms after the release, and would refuse the ones
  // after it as their graces ran out behind a live session; a waiter that
  // only looked at the slot on a timer every half second or so would fail the
  // median.
  EXPECT_LT(handovers[kWaiting / 2], 100ms) << "median hand-over";
  EXPECT_LT(handovers.back(), 400ms) << "slowest hand-over";
}

// However many Joins ask while a session is live, the ones waiting cost
// next to no processor time: they sleep until something wakes them.
TEST_F(EnvServerTest, JoinsWaitingForALiveSessionCostNoProcessorTime) {
  auto served = Served::start({});
  JoinClient holder(*served.stub);
  ASSERT_TRUE(holder.call(reset_request("a")).has_reset());
  constexpr std::size_t kAsking = 500;
  WaitingJoins joins(*served.stub, kAsking);
  // The ones that do not wait have been refused, and the rest wait.
  (void)joins.wait_ended(kAsking - kMaxWaitingJoins, 300ms);
  std::this_thread::sleep_for(50ms);
  const auto waited_from = Clock::now();
  const auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(500ms);
  const auto cpu = process_cpu_time() - cpu_before;
  const auto ended = joins.ended();
  const auto still_waiting = kAsking - static_cast<std::size_t>(std::count_if(ended.begin(), ended.end(), [&](const auto& e) {
                               return e.at < waited_from + 500ms;
                             }));
  EXPECT_GE(still_waiting, 1u);
  EXPECT_LT(cpu, 50ms) << still_waiting << " Joins waited";
  EXPECT_TRUE(holder.close().ok());
}

// A waiting Join whose client goes away gives up its place at once, and a
// server that stops ends every wait at once: neither waits for the grace.
TEST_F(EnvServerTest, WaitsEndAtOnceWhenTheirClientGoesAwayOrTheServerStops) {
  auto served = Served::start({});
  JoinClient holder(*served.stub);
  ASSERT_TRUE(holder.call(reset_request("a")).has_reset());
  {
    WaitingJoins gone(*served.stub, kMaxWaitingJoins);
    std::this_thread::sleep_for(100ms);
    gone.cancel();
  }
  std::this_thread::sleep_for(100ms);
  // The places are free again: these wait instead of being refused at once.
  WaitingJoins joins(*served.stub, kMaxWaitingJoins);
  EXPECT_TRUE(joins.wait_ended(1, 300ms).empty());
  const auto stopping = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { served.server->shutdown("local shutdown"); });
  auto ended = joins.wait_ended(kMaxWaitingJoins, 10s);
  ASSERT_EQ(ended.size(), kMaxWaitingJoins);
  for (const auto& end : ended) {
    EXPECT_EQ(end.code, grpc::StatusCode::UNAVAILABLE) << end.message;
    EXPECT_LT(end.at - stopping, 500ms);
  }
  EXPECT_EQ(holder.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

pb::ShutdownResponse remote_shutdown(Served& served, std::string reason) {
  grpc::ClientContext context;
  set_deadline(context);
  pb::ShutdownRequest request;
  request.mutable_base()->set_reason(std::move(reason));
  pb::ShutdownResponse response;
  auto status = served.stub->Shutdown(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

TEST_F(EnvServerTest, RemoteShutdownIsRefusedWithoutPermissionAndServerKeepsRunning) {
  auto served = Served::start({});
  auto response = remote_shutdown(served, "please");
  EXPECT_FALSE(response.base().accepted());
  EXPECT_EQ(response.base().message(), "remote shutdown is disabled for this environment endpoint");
  EXPECT_FALSE(served.server->trigger().is_fired());
  JoinClient join(*served.stub);
  EXPECT_TRUE(join.call(reset_request("r")).has_reset());
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, RemoteShutdownFiresTriggerWithFirstReasonOnly) {
  struct Case {
    std::string reason;
    std::string message;
    std::string stored;
  };
  for (const Case& c : {Case{"maintenance", "shutdown accepted: maintenance", "maintenance"},
                        Case{"", "shutdown accepted", "remote shutdown"},
                        Case{"bye\nFORGED\x1b[31m\u2028", R"(shutdown accepted: bye\nFORGED\u{1b}[31m\u{2028})",
                             R"(bye\nFORGED\u{1b}[31m\u{2028})"}}) {
    EnvServerConfig config;
    config.options.allow_remote_shutdown = true;
    auto served = Served::start({}, std::move(config));
    auto first = remote_shutdown(served, c.reason);
    EXPECT_TRUE(first.base().accepted());
    EXPECT_EQ(first.base().message(), c.message);
    EXPECT_EQ(served.server->trigger().reason(), c.stored);
    // The server stops on its own; a later call on the same connection may or
    // may not get through, but never changes the reason.
    served.server->wait();
    EXPECT_EQ(served.server->trigger().reason(), c.stored);
  }
}

TEST_F(EnvServerTest, EnvironmentVariableGrantsRemoteShutdown) {
  ::setenv("KORVEX_ALLOW_REMOTE_SHUTDOWN", " TRUE ", 1);
  auto served = Served::start({});
  ::unsetenv("KORVEX_ALLOW_REMOTE_SHUTDOWN");
  EXPECT_TRUE(served.server->options().allow_remote_shutdown);
  EXPECT_TRUE(remote_shutdown(served, "").base().accepted());
}

TEST_F(EnvServerTest, LateStepIsAnsweredAsTimeoutOnlyAfterItEndsAndLeavesTrackerUnchanged) {
  log::testing::Capture capture("warn");
  auto served = Served::start({.num_envs = 1});
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r", {}, {"ep-1"})).has_reset());
  served.env->step_delay_ms = 300;
  const auto sent = Clock::now();
  auto reply = join.call(step_request("s", {}, 100));
  const auto waited = Clock::now() - sent;
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.request_id(), "s");
  EXPECT_EQ(reply.error().code(), pb::ENV_ERROR_CODE_TIMEOUT);
  EXPECT_EQ(reply.error().message(), "env.step timed out after 100ms");
  EXPECT_TRUE(reply.error().is_recoverable());
  EXPECT_TRUE(reply.has_endpoint_total_ns());
  EXPECT_FALSE(reply.has_user_ns());
  // The reply waited for the step to end, not just for the deadline.
  EXPECT_GE(waited, 280ms);
  const auto* step = served.env->find("step");
  ASSERT_NE(step, nullptr);
  EXPECT_GE(Clock::now(), step->end);

  EXPECT_EQ(capture.with_message("env.step exceeded 100ms deadline; draining the in-flight operation to completion "
                                 "before serving the next request to avoid concurrent access to the environment")
                .size(),
            1u);
  EXPECT_EQ(capture
                .with_message("env.step completed after its deadline; result discarded (client already received a "
                              "timeout error)")
                .size(),
            1u);

  // The late step was not counted.
  auto closed = join.call(close_request("c"));
  ASSERT_TRUE(closed.has_close());
  ASSERT_EQ(closed.close().final_episodes_size(), 1);
  EXPECT_EQ(closed.close().final_episodes(0).episode_id(), "ep-1");
  EXPECT_EQ(closed.close().final_episodes(0).step_count(), 0);
  EXPECT_TRUE(join.finish().ok());
}

TEST_F(EnvServerTest, LaneStepsOverlapWhileRenderWaitsForThem) {
  auto served = Served::start({.num_envs = 2, .steps_lanes = true});
  served.env->step_delay_ms = 300;
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  ASSERT_TRUE(join.send(step_request("s0", {0})));
  ASSERT_TRUE(join.send(step_request("s1", {1})));
  ASSERT_TRUE(join.send(render_request("v")));
  auto replies = join.receive_n(3);
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) EXPECT_FALSE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(replies.back().request_id(), "v");
  const auto* s0 = served.env->find("step", 0);
  const auto* s1 = served.env->find("step", 1);
  const auto* render = served.env->find("render");
  ASSERT_TRUE(s0 && s1 && render);
  EXPECT_EQ(served.env->max_concurrent(), 2);
  EXPECT_LT(std::max(s0->start, s1->start), std::min(s0->end, s1->end));  // overlapped
  EXPECT_GE(render->start, std::max(s0->end, s1->end));
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, RequestsOnTheSameLaneFoldIntoTrackerInArrivalOrder) {
  auto served = Served::start({.num_envs = 2, .steps_lanes = true});
  JoinClient join(*served.stub);
  // The reset leaves lane 0 at once but takes its time to return; the step
  // queued behind it on lane 0 is done long before the reset's reply.
  served.env->reset_return_delay_ms = 300;
  ASSERT_TRUE(join.send(reset_request("reset-0", {0}, {"ep-0"})));
  ASSERT_TRUE(join.send(step_request("step-0", {0})));
  ASSERT_TRUE(join.send(step_request("step-1", {1})));
  auto replies = join.receive_n(3);
  ASSERT_EQ(replies.size(), 3u);
  // A lane that shares nothing with the slow reset is not held up by it.
  auto position = [&](const std::string& id) {
    return std::find_if(replies.begin(), replies.end(), [&](const auto& r) { return r.request_id() == id; }) -
           replies.begin();
  };
  EXPECT_LT(position("step-1"), position("reset-0"));
  for (const auto& reply : replies) EXPECT_FALSE(reply.has_error()) << reply.DebugString();

  auto closed = join.call(close_request("c"));
  ASSERT_TRUE(closed.has_close());
  ASSERT_EQ(closed.close().final_episodes_size(), 1);
  EXPECT_EQ(closed.close().final_episodes(0).episode_id(), "ep-0");
  EXPECT_EQ(closed.close().final_episodes(0).step_count(), 1);
  EXPECT_TRUE(join.finish().ok());
}

TEST_F(EnvServerTest, SessionEndedWithoutCloseSettlesItsEpisodes) {
  log::testing::Capture capture("info");
  auto served = Served::start({.num_envs = 3});
  {
    JoinClient join(*served.stub);
    ASSERT_TRUE(join.call(reset_request("r")).has_reset());
    ASSERT_TRUE(join.call(step_request("s")).has_step());
    EXPECT_TRUE(join.close().ok());
  }
  auto settled = capture.with_message("completed episodes left active by an abruptly-ended session");
  ASSERT_EQ(settled.size(), 1u);
  ASSERT_NE(settled[0].field("episodes"), nullptr);
  EXPECT_EQ(*settled[0].field("episodes"), "3");
  // The next session starts with an empty tracker.
  JoinClient join(*served.stub);
  auto closed = join.call(close_request("c"));
  ASSERT_TRUE(closed.has_close());
  EXPECT_EQ(closed.close().final_episodes_size(), 0);
  EXPECT_TRUE(join.finish().ok());
}

TEST_F(EnvServerTest, ClientThatDisappearsEndsItsSessionInOrder) {
  log::testing::Capture capture("debug");
  auto served = Served::start({.num_envs = 2});
  {
    grpc::ClientContext context;
    set_deadline(context);
    auto stream = served.stub->Join(&context);
    ASSERT_TRUE(stream->Write(reset_request("r")));
    pb::JoinResponse reply;
    ASSERT_TRUE(stream->Read(&reply));
    context.TryCancel();
    EXPECT_FALSE(stream->Finish().ok());
  }
  // The slot comes free once the session has settled its episodes.
  bool admitted = false;
  for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
    JoinClient join(*served.stub);
    admitted = join.send(close_request("c")) && join.receive().has_value();
    join.finish();
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
  auto stream_closed = capture.records();
  EXPECT_TRUE(std::any_of(stream_closed.begin(), stream_closed.end(),
                          [](const auto& r) { return r.message.rfind("join stream closed: ", 0) == 0; }));
  auto settled = capture.with_message("completed episodes left active by an abruptly-ended session");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(*settled[0].field("episodes"), "2");
}

TEST_F(EnvServerTest, VectorEndpointAnswersOneRequestAtATimeInOrder) {
  auto served = Served::start({.num_envs = 2});
  served.env->step_delay_ms = 50;
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  for (const char* id : {"s1", "s2", "s3"}) ASSERT_TRUE(join.send(step_request(id)));
  ASSERT_TRUE(join.send(render_request("v")));
  std::vector<std::string> order;
  for (const auto& reply : join.receive_n(4)) order.push_back(reply.request_id());
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3", "v"}));
  EXPECT_EQ(served.env->max_concurrent(), 1);
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, CloseReplyEndsTheSession) {
  auto served = Served::start({.num_envs = 1});
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r", {}, {"ep"})).has_reset());
  auto closed = join.call(close_request("c"));
  ASSERT_TRUE(closed.has_close());
  ASSERT_EQ(closed.close().final_episodes_size(), 1);
  EXPECT_TRUE(closed.close().final_episodes(0).truncated());
  // Our side is still open, yet the server has ended the call; what we write
  // now is never answered.
  join.send(step_request("after"));
  EXPECT_FALSE(join.receive().has_value());
  EXPECT_TRUE(join.finish().ok());
  EXPECT_EQ(served.env->find("step"), nullptr);
}

TEST_F(EnvServerTest, IdleTimeoutCountsOnlyTimeWithoutRequests) {
  EnvServerConfig config;
  config.options.idle_timeout = korvex_base::Duration::from_millis(300);
  auto served = Served::start({.num_envs = 1}, std::move(config));
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  served.env->step_delay_ms = 700;
  const auto sent = Clock::now();
  // A request running longer than the idle timeout keeps the server alive.
  EXPECT_TRUE(join.call(step_request("s")).has_step());
  EXPECT_FALSE(served.server->trigger().is_fired());
  served.server->wait();
  EXPECT_EQ(served.server->trigger().reason(), "idle timeout");
  EXPECT_GE(Clock::now() - sent, 900ms);
  join.finish();
}

TEST_F(EnvServerTest, StepRepliesCarryTrackerEpisodesAndTimings) {
  auto served = Served::start({.num_envs = 2});
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r", {}, {"a", "b"})).has_reset());
  served.env->terminate_all = true;
  auto reply = join.call(step_request("s"));
  ASSERT_TRUE(reply.has_step()) << reply.DebugString();
  ASSERT_EQ(reply.step().completed_episodes_size(), 2);
  EXPECT_EQ(reply.step().completed_episodes(0).episode_id(), "a");
  EXPECT_EQ(reply.step().completed_episodes(1).episode_id(), "b");
  EXPECT_TRUE(reply.step().completed_episodes(1).terminated());
  EXPECT_EQ(reply.step().completed_episodes(1).step_count(), 1);
  EXPECT_EQ(reply.user_ns(), 7u);
  EXPECT_FALSE(reply.has_decode_ns());
  EXPECT_TRUE(reply.has_endpoint_total_ns());
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, BadRewardsLengthIsAnsweredAsInternalError) {
  auto served = Served::start({.num_envs = 4});
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  served.env->rewards_len = 3;
  auto reply = join.call(step_request("s"));
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.error().code(), pb::ENV_ERROR_CODE_INTERNAL);
  EXPECT_FALSE(reply.error().is_recoverable());
  EXPECT_EQ(reply.error().message(),
            "StepResponse.rewards has length 3, which is neither empty nor the env's lane count 4; a partial per-lane "
            "vector would silently mask lanes");
  // The session goes on.
  served.env->rewards_len = -1;
  EXPECT_TRUE(join.call(step_request("s2")).has_step());
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, ServesOverUnixSocket) {
  TempDir dir;
  auto path = dir.path() / "env.sock";
  auto served = Served::start({.num_envs = 2}, {}, &path);
  grpc::ClientContext context;
  set_deadline(context);
  pb::HandshakeResponse response;
  ASSERT_TRUE(served.stub->Handshake(&context, handshake_request("korvex-wire-v1"), &response).ok());
  EXPECT_EQ(response.env_contract().num_envs(), 2u);
  JoinClient join(*served.stub);
  EXPECT_TRUE(join.call(reset_request("r")).has_reset());
  EXPECT_TRUE(join.call(step_request("s")).has_step());
  EXPECT_TRUE(join.close().ok());
  served.server.reset();
  // The socket file is its creator's to remove.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(EnvServerTest, IdleJoinStreamSurvivesClientKeepalivePings) {
  EnvServerConfig config;
  config.min_client_ping_interval = korvex_base::Duration::from_millis(100);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 200);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto served = Served::start({}, std::move(config), nullptr, args);
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  std::this_thread::sleep_for(4s);  // several pings with no data (clients send at most one a second)
  auto reply = join.call(step_request("s"));
  EXPECT_TRUE(reply.has_step()) << reply.DebugString();
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, FiredTriggerEndsOpenJoinStreamWithoutWaitingForDrain) {
  EnvServerConfig config;
  config.options.drain_timeout = korvex_base::Duration::from_secs(30);
  auto served = Served::start({.num_envs = 1}, std::move(config));
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  const auto fired = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { served.server->shutdown("local shutdown"); });
  auto status = join.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - fired, 10s);
  EXPECT_EQ(served.server->trigger().reason(), "local shutdown");
}

TEST_F(EnvServerTest, HandshakeLogEscapesEveryTextThePeerChose) {
  log::testing::Capture capture("info");
  auto served = Served::start({.num_envs = 1});
  auto request = handshake_request("korvex-wire-v1");
  request.mutable_base()->mutable_peer_info()->set_component("evil\n2026-01-01T00:00:00Z  INFO forged");
  request.mutable_base()->mutable_peer_info()->set_package_version("1\r\n");
  request.mutable_base()->add_supported_workflow_editions("x\ny");
  grpc::ClientContext context;
  set_deadline(context);
  pb::HandshakeResponse response;
  ASSERT_TRUE(served.stub->Handshake(&context, request, &response).ok());
  std::size_t seen = 0;
  for (const auto& r : capture.records()) {
    if (r.message.rfind("Handshake from ", 0) != 0) continue;
    ++seen;
    EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("\"evil\\n2026"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("\"x\\ny\""), std::string::npos) << r.message;
  }
  EXPECT_EQ(seen, 1u);
}

TEST_F(EnvServerTest, RequestThatWaitedPastItsDeadlineIsAnsweredAsTimedOutWithoutRunning) {
  auto served = Served::start({.num_envs = 1});
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  served.env->step_delay_ms = 400;
  ASSERT_TRUE(join.send(step_request("slow")));
  // Arrives while the first step runs, its 100 ms budget gone before its turn.
  ASSERT_TRUE(join.send(step_request("late", {}, 100)));
  auto replies = join.receive_n(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].has_step());
  ASSERT_TRUE(replies[1].has_error()) << replies[1].DebugString();
  EXPECT_EQ(replies[1].error().code(), pb::ENV_ERROR_CODE_TIMEOUT);
  EXPECT_EQ(replies[1].error().message(), "env.step timed out after 100ms");
  EXPECT_EQ(served.env->find("step", 1), nullptr);
  EXPECT_TRUE(join.close().ok());
}

TEST_F(EnvServerTest, DrainTimeoutBoundsTheWaitForASessionStuckInTheEnvironment) {
  EnvServerConfig config;
  config.options.drain_timeout = korvex_base::Duration::from_millis(300);
  auto served = Served::start({.num_envs = 1}, std::move(config));
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  served.env->step_delay_ms = 3000;
  ASSERT_TRUE(join.send(step_request("stuck")));
  std::this_thread::sleep_for(200ms);  // the step is under way
  const auto fired = Clock::now();
  served.server->shutdown("local shutdown");
  EXPECT_LT(Clock::now() - fired, 2s);
  auto pending = served.server->sessions_pending();
  ASSERT_TRUE(pending.has_value());
  // The session ends on its own once the step returns.
  pending->wait();
  EXPECT_NE(served.env->find("step"), nullptr);
}

// Whether a warning that a session was left inside an environment
// operation was logged.
bool told_lingering(const log::testing::Capture& capture) {
  for (const auto& r : capture.records()) {
    if (r.message.find("still inside an environment operation") != std::string::npos) return true;
  }
  return false;
}

TEST_F(EnvServerTest, DroppedServerWaitsForASessionThatIsOnlyEndingInsteadOfLeavingItBehind) {
  log::testing::Capture capture("warn");
  auto held = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  EnvServerConfig config;
  config.on_session_end = [held, ended = release->get_future().share(), first = std::make_shared<std::atomic<bool>>(true)] {
    if (!first->exchange(false)) return;
    held->set_value();
    ended.wait();
  };
  auto served = Served::start({.num_envs = 1}, std::move(config));
  // Lets the session's end go whatever happens below, before the server goes.
  struct Release {
    std::shared_ptr<std::promise<void>> promise;
    void operator()() const {
      try {
        promise->set_value();
      } catch (const std::future_error&) {
      }
    }
    ~Release() { (*this)(); }
  } let_go{release};
  {
    JoinClient join(*served.stub);
    ASSERT_TRUE(join.call(reset_request("r")).has_reset());
    ASSERT_TRUE(join.close().ok());
  }
  // The call is over: all that is left of the session is telling its end.
  ASSERT_EQ(held->get_future().wait_for(10s), std::future_status::ready);
  auto dropped = std::async(std::launch::async, [&] { served.server.reset(); });
  // Nothing of it can hang, so the drop waits for it.
  EXPECT_EQ(dropped.wait_for(1s), std::future_status::timeout);
  let_go();
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(told_lingering(capture));
}

TEST_F(EnvServerTest, DroppedServerLeavesASessionStuckInTheEnvironmentToEndOnItsOwn) {
  log::testing::Capture capture("warn");
  auto served = Served::start({.num_envs = 1});
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  served.env->step_delay_ms = 3000;
  ASSERT_TRUE(join.send(step_request("stuck")));
  const auto sent = Clock::now();
  while (served.env->running() == 0 && Clock::now() - sent < 10s) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(served.env->running(), 1);
  const auto dropped = Clock::now();
  served.server.reset();
  EXPECT_LT(Clock::now() - dropped, 2s);
  EXPECT_TRUE(told_lingering(capture));
  // The step ends on its own afterwards, on what the server left behind.
  while (served.env->find("step") == nullptr && Clock::now() - dropped < 30s) std::this_thread::sleep_for(10ms);
  EXPECT_NE(served.env->find("step"), nullptr);
}

}  // namespace
}  // namespace korvex_grpc::env
