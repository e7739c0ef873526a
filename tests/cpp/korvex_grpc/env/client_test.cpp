/*
 * Runs an environment client against a fake endpoint over real gRPC calls, from connecting to
 * shutdown. A client starts as Connected, becomes Ready through one successful handshake, and ends
 * as Closed. Operations need Ready; the first one opens a Join stream that later ones share, and
 * replies find their callers by request id. The fixture runs coroutines on a background runner
 * while the test thread scripts the endpoint, so many tests wait until requests have arrived
 * before they answer or end the stream. A second, smaller server at the end replies with
 * undecodable bytes.
 */
#include "korvex_grpc/env/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <asio/detached.hpp>
#include <fmt/format.h>

#include "korvex_base/async/wait_driver.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/env/fake_env_server.hpp"

namespace korvex_grpc::env::client {
namespace {

namespace v1 = korvex::env::v1;
namespace log = korvex_base::log;
using namespace std::chrono_literals;
using korvex_test::AsyncRunner;
using korvex_test::FakeEnvServer;
using korvex_test::with_timeout;

// The tag travels in timeout_ms, a field the fake's responders can read back, so a test can ask
// for a particular behaviour per request. Tag 1, for example, selects the wrong reply kind in one
// test and no reply in another.
v1::StepRequest step_request(int tag = 0) {
  v1::StepRequest r;
  r.set_timeout_ms(static_cast<std::uint64_t>(tag));
  return r;
}

// A connected client of a fake endpoint, handshaken unless asked not to.
class ClientTest : public ::testing::Test {
 protected:
  // Failure is thrown because gtest's ASSERT macros return void and cannot be used in a function
  // that returns a value. The client comes back in state Connected, before its handshake.
  EnvClient connect(std::string token = "") {
    auto c = rt.run([&]() { return EnvClient::connect_with_token(server.tcp_address(), token); });
    if (!c) throw std::runtime_error(to_string(c.error()));
    return std::move(*c);
  }
  // Adds the handshake to connect(), so the returned client is Ready but has no Join stream yet.
  EnvClient ready(std::string token = "") {
    auto c = connect(std::move(token));
    auto hs = rt.run([&]() { return c.handshake(); });
    if (!hs) throw std::runtime_error(to_string(hs.error()));
    return c;
  }
  template <typename T>
  static std::string err(const Result<T>& r) {
    // Gives one comparable string for both outcomes, so that an unexpected success shows up as
    // "<ok>" in a failed comparison.
    return r ? std::string("<ok>") : to_string(r.error());
  }

  // The runtime outlives the server: calls the server ends complete into it.
  AsyncRunner rt{3};
  FakeEnvServer server;
};

// --- handshake ----------------------------------------------------------------------

TEST_F(ClientTest, HandshakeReturnsContractEditionAndCapabilities) {
  auto hs_reply = korvex_test::compatible_handshake(4);
  // An edition the client does not support is offered beside the usual ones. It must appear in
  // offered_editions without being chosen as workflow_edition.
  hs_reply.mutable_base()->add_supported_workflow_editions("1999.01-0.0.1");
  (*hs_reply.mutable_base()->mutable_capabilities())["subset_step"] = "true";
  server.set_handshake(hs_reply);
  auto client = connect();

  auto hs = rt.run([&]() { return client.handshake(); });
  ASSERT_TRUE(hs) << err(hs);
  EXPECT_EQ(hs->workflow_edition, "2026.06-0.1.0-rc.10");
  EXPECT_EQ(hs->offered_editions, std::vector<std::string>(hs_reply.base().supported_workflow_editions().begin(),
                                                            hs_reply.base().supported_workflow_editions().end()));
  EXPECT_EQ(hs->session_offer(), hs->offered_editions);
  EXPECT_EQ(hs->capabilities, (std::map<std::string, std::string>{{"subset_step", "true"}}));
  EXPECT_EQ(hs->num_envs, 4u);
  EXPECT_EQ(hs->env_contract.spec().id(), "Fake-v0");
  EXPECT_EQ(client.state(), ClientState::Ready);

  // A repeated handshake is refused by the client itself: the endpoint still counts one handshake,
  // and the state stays Ready.
  auto again = rt.run([&]() { return client.handshake(); });
  EXPECT_EQ(err(again), "client error: not connected");
  EXPECT_EQ(client.state(), ClientState::Ready);
  EXPECT_EQ(server.handshakes(), 1);
}

TEST_F(ClientTest, ContractWithZeroLanesCountsAsOne) {
  server.set_handshake(korvex_test::compatible_handshake(0));
  auto client = connect();
  auto hs = rt.run([&]() { return client.handshake(); });
  ASSERT_TRUE(hs) << err(hs);
  // Only the derived num_envs is raised from 0 to 1. The contract is kept as received, so its own
  // count still reads 0.
  EXPECT_EQ(hs->num_envs, 1u);
  EXPECT_EQ(hs->env_contract.num_envs(), 0u);
}

TEST_F(ClientTest, HandshakeRefusalsLeaveTheClientConnected) {
  // Each case damages a handshake reply that would otherwise be accepted, so the expected text
  // belongs to that one change.
  struct Case {
    std::string name;
    std::function<void(v1::HandshakeResponse&)> edit;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"no base", [](auto& r) { r.clear_base(); }, "protocol error: handshake failed: handshake response missing base"},
      {"incompatible without message", [](auto& r) { r.mutable_base()->set_compatible(false); },
       "protocol error: handshake failed: "},
      {"incompatible with message",
       [](auto& r) {
         r.mutable_base()->set_compatible(false);
         r.mutable_base()->set_error_message("protocol generation x not compatible");
       },
       "protocol error: handshake failed: protocol generation x not compatible"},
      {"no contract", [](auto& r) { r.clear_env_contract(); }, "protocol error: handshake failed: no env_contract in response"},
      {"no spec", [](auto& r) { r.mutable_env_contract()->clear_spec(); },
       "protocol error: handshake failed: env_contract missing spec"},
      {"no spaces",
       [](auto& r) {
         // With both spaces missing, the observation space is the one reported, which fixes the
         // order of the checks. The next case removes the action space alone to reach the second
         // check.
         r.mutable_env_contract()->mutable_spec()->clear_observation_space();
         r.mutable_env_contract()->mutable_spec()->clear_action_space();
       },
       "protocol error: handshake failed: env_contract missing observation_space"},
      {"no action space", [](auto& r) { r.mutable_env_contract()->mutable_spec()->clear_action_space(); },
       "protocol error: handshake failed: env_contract missing action_space"},
      {"no mutual edition",
       [](auto& r) {
         // The usual list is replaced rather than extended, since a single shared edition would be
         // enough for the handshake to succeed.
         r.mutable_base()->clear_supported_workflow_editions();
         r.mutable_base()->add_supported_workflow_editions("1999.01-a");
         r.mutable_base()->add_supported_workflow_editions("1999.02-b");
       },
       "protocol error: handshake failed: no mutual workflow edition with the env: env offered [1999.01-a, "
       "1999.02-b], this runtime supports [2026.06-0.1.0-rc.10]"},
      {"hostile message",
       [](auto& r) {
         r.mutable_base()->set_compatible(false);
         // Text from the endpoint ends up in errors, so line breaks, escape codes and invisible or
         // direction-changing characters must come out as visible escapes. The line feed becomes a
         // backslash and an n, and the backslash itself is doubled.
         r.mutable_base()->set_error_message("err\nFORGED\x1b[31m\u2028\u202e\\");
       },
       R"(protocol error: handshake failed: err\nFORGED\u{1b}[31m\u{2028}\u{202e}\\)"},
      {"hostile editions",
       [](auto& r) {
         r.mutable_base()->clear_supported_workflow_editions();
         // Plain editions are listed bare, as in the case with 1999.01-a above. Entries that need
         // escaping are quoted, and so is the empty one, which would otherwise vanish from the
         // list.
         r.mutable_base()->add_supported_workflow_editions("1999.01-a\x1b[31m");
         r.mutable_base()->add_supported_workflow_editions("x\nFORGED\u2028");
         r.mutable_base()->add_supported_workflow_editions("");
       },
       R"(protocol error: handshake failed: no mutual workflow edition with the env: env offered ["1999.01-a\u{1b}[31m", )"
       R"("x\nFORGED\u{2028}", ""], this runtime supports [2026.06-0.1.0-rc.10])"},
  };
  // One client goes through the whole table. That works only because a refusal leaves it
  // Connected; in any other state the next handshake would fail with "not connected" instead of
  // the expected text.
  auto client = connect();
  for (const auto& c : cases) {
    auto reply = korvex_test::compatible_handshake();
    c.edit(reply);
    server.set_handshake(reply);
    auto hs = rt.run([&]() { return client.handshake(); });
    EXPECT_EQ(err(hs), c.display) << c.name;
    EXPECT_EQ(client.state(), ClientState::Connected) << c.name;
  }
  // After the refusals, a good reply still completes the handshake on the same client.
  server.set_handshake(korvex_test::compatible_handshake());
  auto hs = rt.run([&]() { return client.handshake(); });
  EXPECT_TRUE(hs) << err(hs);
}

TEST_F(ClientTest, HandshakeStatusIsMappedToTransportError) {
  server.set_handshake_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid env token"));
  auto client = connect();
  auto hs = rt.run([&]() { return client.handshake(); });
  // The status code and its message both survive in the text, and the client may try again because
  // it is still Connected.
  EXPECT_EQ(err(hs), "transport error: grpc status Unauthenticated: invalid env token");
  EXPECT_EQ(client.state(), ClientState::Connected);
}

TEST_F(ClientTest, HandshakeOnAChannelThatCannotBecomeReadyIsUnavailable) {
  auto client = connect();
  // Stopping the endpoint after the client was made leaves the handshake to discover that nothing
  // is listening.
  server.stop();
  auto hs = rt.run([&]() { return client.handshake(); });
  ASSERT_FALSE(hs);
  const auto* t = hs.error().get_if<error::TransportError>();
  ASSERT_NE(t, nullptr) << err(hs);
  // gRPC C++ answers such a call with UNAVAILABLE.
  EXPECT_EQ(t->kind, error::TransportError::Kind::Unavailable) << err(hs);
  EXPECT_EQ(client.state(), ClientState::Connected);
}

TEST_F(ClientTest, TokenTravelsRawUnderAuthorizationAndEmptyTokenAddsNothing) {
  auto plain = ready();
  auto with_token = ready("s3cret-token");
  ASSERT_TRUE(rt.run([&]() { return with_token.step(step_request()); }));
  // The endpoint saw three calls: the handshake of the client without a token, the handshake of
  // the one with a token, and the Join call opened by its step. The token is sent as it is, with
  // no scheme in front.
  EXPECT_EQ(server.tokens(), (std::vector<std::string>{"<none>", "s3cret-token", "s3cret-token"}));
}

TEST_F(ClientTest, TokenWithLineFeedIsRefusedBeforeAnythingIsSent) {
  // connect accepts this token, and the refusal comes with the first call. A line feed is not
  // allowed in a gRPC metadata value.
  auto client = connect("bad\ntoken");
  auto hs = rt.run([&]() { return client.handshake(); });
  EXPECT_EQ(err(hs), "transport error: invalid address: invalid token");
  EXPECT_EQ(server.handshakes(), 0);
}

// --- operations ---------------------------------------------------------------------

TEST_F(ClientTest, OperationsBeforeHandshakeFailAndConsumeNoId) {
  auto client = connect();
  auto r = rt.run([&]() { return client.step(step_request()); });
  EXPECT_EQ(err(r), "client error: handshake not completed");
  auto c = rt.run([&]() { return client.close(); });
  EXPECT_EQ(err(c), "client error: handshake not completed");
  auto s = rt.run([&]() { return client.send_on_stream(v1::JoinRequest{}); });
  EXPECT_EQ(err(s), "client error: handshake not completed");
  // The state is checked before an id is drawn, so the first operation after a handshake still
  // gets grpc-req-1.
  EXPECT_EQ(client.shared()->requests_issued(), 0u);
  EXPECT_EQ(server.join_calls(), 0);
}

TEST_F(ClientTest, FirstOperationOpensTheStreamAndLaterOnesReuseIt) {
  auto client = ready();
  // No stream exists yet, so this reset has to open one before its request can go out.
  auto reset = rt.run([&]() { return client.reset(v1::ResetRequest{}); });
  ASSERT_TRUE(reset) << err(reset);
  auto step = rt.run([&]() { return client.step(step_request()); });
  ASSERT_TRUE(step) << err(step);
  EXPECT_EQ(step->rewards(0), 1.0);
  auto render = rt.run([&]() { return client.render(v1::RenderRequest{}); });
  ASSERT_TRUE(render) << err(render);
  EXPECT_EQ(render->frame(), "png");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request_id(), "grpc-req-1");
  EXPECT_TRUE(requests[0].has_reset());
  EXPECT_EQ(requests[1].request_id(), "grpc-req-2");
  EXPECT_TRUE(requests[1].has_step());
  EXPECT_EQ(requests[2].request_id(), "grpc-req-3");
  // Three operations with consecutive ids, and one Join call that carried them.
  EXPECT_EQ(server.join_calls(), 1);
}

TEST_F(ClientTest, TwoConcurrentFirstOperationsOpenOneJoinCall) {
  auto client = ready();
  // Both calls may find no stream and start opening one at the same time. One has to win and the
  // other has to share its result, or the endpoint would count two Join calls.
  auto a = rt.start([&]() { return client.ensure_join_stream(); });
  auto b = rt.start([&]() { return client.ensure_join_stream(); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto s1 = rt.start([&]() { return client.step(step_request(1)); });
  auto s2 = rt.start([&]() { return client.step(step_request(2)); });
  EXPECT_TRUE(s1.get());
  EXPECT_TRUE(s2.get());
  EXPECT_EQ(server.join_calls(), 1);
}

TEST_F(ClientTest, ConcurrentStepsOnAFreshClientShareOneJoinCall) {
  auto client = ready();
  std::vector<std::future<Result<v1::StepResponse>>> steps;
  // Each exchange goes through send_on_stream directly: the operations
  // themselves take the client exclusively.
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value because the coroutine may run after the loop has
    // moved on.
    steps.push_back(rt.start([&, i]() -> asio::awaitable<Result<v1::StepResponse>> {
      if (auto ok = co_await client.ensure_join_stream(); !ok) co_return tl::unexpected(ok.error());
      v1::JoinRequest req;
      // Going below the operations means the request id has to be drawn here. It must be unique
      // among pending requests, since it is the key by which the reply finds this coroutine.
      req.set_request_id(client.next_request_id());
      *req.mutable_step() = step_request(i);
      auto reply = co_await client.send_on_stream(std::move(req));
      if (!reply) co_return tl::unexpected(reply.error());
      co_return reply->step();
    }));
  }
  for (auto& s : steps) EXPECT_TRUE(s.get());
  EXPECT_EQ(server.join_calls(), 1);
}

TEST_F(ClientTest, AnswersInReverseOrderReachTheirOwnCallers) {
  // The fake now keeps silent, and the test decides when and in which order the replies go out.
  server.hold_answers();
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.ensure_join_stream(); }));
  auto exchange = [&](std::string id) {
    // The id is copied into the inner closure, which may run after exchange has returned and its
    // parameter is gone. The client is captured by reference and must outlive both futures.
    return rt.start([&client, id]() {
      v1::JoinRequest req;
      req.set_request_id(id);
      req.mutable_step();
      return client.send_on_stream(std::move(req));
    });
  };
  auto first = exchange("a");
  auto second = exchange("b");
  // Both requests have to be in before the first reply is sent; a reply that overtook its request
  // would find no waiter and be discarded.
  ASSERT_TRUE(server.wait_requests(2));
  // The replies go out as b, then a, with rewards 2.0 and 1.0, so a mix-up would show in the id as
  // well as the reward.
  for (std::string id : {"b", "a"}) {
    v1::JoinResponse r;
    r.set_request_id(id);
    r.mutable_step()->add_rewards(id == "a" ? 1.0 : 2.0);
    ASSERT_TRUE(server.answer(r));
  }
  auto ra = first.get();
  auto rb = second.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->request_id(), "a");
  EXPECT_EQ(ra->step().rewards(0), 1.0);
  EXPECT_EQ(rb->request_id(), "b");
  EXPECT_EQ(rb->step().rewards(0), 2.0);
}

// Runs the exchange on a context of this thread's own, as a blocking caller
// does: the thread sleeps only in the stream's own poll, never on its context,
// so the answer can reach it only through its own polling.
Result<v1::JoinResponse> exchange_driving_own_wait(EnvClient& client, std::string id, bool& drove) {
  // The scope has to be alive while the loop asks for this thread's driver. It ends with the
  // function, and a later check relies on no driver being left behind.
  korvex_base::async::DrivingScope scope;
  asio::io_context io;
  // Stays empty until the coroutine stores the reply. The coroutine and the loop both run on this
  // thread, so no lock is needed.
  std::optional<Result<v1::JoinResponse>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        v1::JoinRequest req;
        req.set_request_id(id);
        req.mutable_step();
        out = co_await client.send_on_stream(std::move(req));
      },
      asio::detached);
  // A ceiling on the whole exchange, so a lost reply fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < give_up) {
    // Ready work on the context comes first. The initial pass starts the coroutine, which sends
    // the request; a later one resumes it with the reply. After any progress the loop looks at out
    // again before it sleeps.
    if (io.poll() > 0) continue;
    auto driver = korvex_base::async::thread_driver();
    // Asked for afresh on each pass, once the coroutine has had its chance to run. With no driver
    // there is nothing to poll, so the loop gives up.
    if (!driver) break;
    // The stream may be polled by another thread for a moment; then the
    // answer comes through the context instead.
    if (driver->drive_until(std::chrono::steady_clock::now() + 50ms)) {
      // Tells the test that this thread did take part in polling the stream, rather than being
      // served by another thread throughout.
      drove = true;
    } else {
      // Sleeps on the context for at most 50 ms, since the reply may now be posted there, and then
      // tries to drive the stream again.
      io.run_one_for(50ms);
    }
  }
  // Reached when the ten seconds ran out or no driver was found. Both look the same to the caller:
  // "client error: not connected".
  if (!out) return tl::unexpected(error::Error(error::ClientError::NotConnected));
  return std::move(*out);
}

TEST_F(ClientTest, BlockingCallerPollsItsOwnAnswer) {
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.ensure_join_stream(); }));
  // Several rounds on one stream show that a thread can stop polling and later take it up again.
  // The flag is fresh in each round, so each exchange has to have been driven by its own caller.
  for (int i = 0; i < 3; ++i) {
    bool drove = false;
    auto reply = exchange_driving_own_wait(client, fmt::format("own-{}", i), drove);
    ASSERT_TRUE(reply) << err(reply);
    EXPECT_EQ(reply->request_id(), fmt::format("own-{}", i));
    EXPECT_TRUE(drove);
  }
  // The scope inside the helper has ended, so this thread must no longer have a driver.
  EXPECT_EQ(korvex_base::async::thread_driver(), nullptr);
  EXPECT_EQ(server.join_calls(), 1);
}

// Takes a new list of running threads at each call, so a caller can repeat it until the pump's
// entry appears or goes.
bool pump_on_record() {
  const auto names = korvex_base::ProcessThreads::running();
  return std::find(names.begin(), names.end(), "korvex-env-pump") != names.end();
}

TEST_F(ClientTest, TheStreamsPumpIsOnRecordWhileTheCallLivesAndEndsWithIt) {
  {
    auto client = ready();
    // A caller on a runtime has its answers taken in by the pump.
    ASSERT_TRUE(rt.run([&]() { return client.step(step_request()); }));
    EXPECT_TRUE(pump_on_record());
    // The client is closed and then destroyed at the end of the block, so nothing in this test
    // holds the stream when the waiting below begins.
    ASSERT_TRUE(rt.run([&]() { return client.close(); }));
  }
  // The pump ends on its own time after the client is gone, so its entry is polled for up to ten
  // seconds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pump_on_record() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pump_on_record());
}

TEST_F(ClientTest, PollingCallerAndRuntimeCallersEachReceiveTheirOwnAnswers) {
  server.hold_answers();
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.ensure_join_stream(); }));
  // These callers run on the shared runner and do not poll the stream themselves, unlike the
  // thread started below.
  auto on_runtime = [&](std::string id) {
    return rt.start([&client, id]() {
      v1::JoinRequest req;
      req.set_request_id(id);
      req.mutable_step();
      return client.send_on_stream(std::move(req));
    });
  };
  auto a = on_runtime("a");
  bool drove = false;
  std::optional<Result<v1::JoinResponse>> own;
  // The thread writes to own and drove by reference, so neither may be read before the join.
  std::thread caller([&] { own = exchange_driving_own_wait(client, "own", drove); });
  auto b = on_runtime("b");
  // Counts the requests a, own and b, in whatever order they arrived. Only then is it certain that
  // each reply will find a waiter.
  ASSERT_TRUE(server.wait_requests(3));
  // The polling caller is answered between the others, and leaves while
  // they still wait.
  for (std::string id : {"b", "own", "a"}) {
    v1::JoinResponse r;
    r.set_request_id(id);
    r.mutable_step();
    ASSERT_TRUE(server.answer(r));
  }
  // Joining first makes the thread's writes visible here. The caller has then stopped polling, yet
  // the reply to a must still be taken in for its runtime caller.
  caller.join();
  ASSERT_TRUE(own && *own) << (own ? err(*own) : "no answer");
  EXPECT_EQ((*own)->request_id(), "own");
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->request_id(), "a");
  EXPECT_EQ(rb->request_id(), "b");
}

TEST_F(ClientTest, DuplicateRequestIdEndsTheEarlierWaitAndSecondAnswerIsDiscarded) {
  log::testing::Capture capture("warn");
  server.hold_answers();
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.ensure_join_stream(); }));
  auto exchange = [&]() {
    return rt.start([&client]() {
      v1::JoinRequest req;
      req.set_request_id("dup");
      req.mutable_step();
      return client.send_on_stream(std::move(req));
    });
  };
  auto first = exchange();
  // The first request must be registered before the second starts; otherwise it would be unclear
  // which of the two is replaced.
  ASSERT_TRUE(server.wait_requests(1));
  auto second = exchange();
  auto r1 = first.get();  // ends as soon as the second registers
  EXPECT_EQ(err(r1), "transport error: connection closed");
  // Waits for the second request to arrive, so that the replies below meet its slot.
  ASSERT_TRUE(server.wait_requests(2));
  v1::JoinResponse a;
  a.set_request_id("dup");
  a.mutable_step()->add_rewards(7.0);
  ASSERT_TRUE(server.answer(a));
  // The same reply again. The first copy emptied the slot for "dup", so this one has no waiter and
  // must lead to a single warning.
  ASSERT_TRUE(server.answer(a));
  auto r2 = second.get();
  ASSERT_TRUE(r2) << err(r2);
  EXPECT_EQ(r2->step().rewards(0), 7.0);
  // The second answer reaches the pump after the first; wait for its warning.
  for (int i = 0; i < 200 && capture.with_message("discarding env response with no waiting request (abandoned or "
                                                  "duplicate)")
                                 .empty();
       ++i)
    std::this_thread::sleep_for(10ms);
  // Read again after the loop, because the loop also ends when its 200 tries of 10 ms are used up.
  auto w = capture.with_message("discarding env response with no waiting request (abandoned or duplicate)");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(*w[0].field("request_id"), "dup");
}

TEST_F(ClientTest, EnvErrorAnswerIsAnEnvironmentErrorAndTheClientStaysReady) {
  server.set_responder([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    // Only resets are answered with an error. The step at the end of the test gets a normal reply,
    // which shows that the stream outlives an environment error.
    if (!req.has_reset()) return korvex_test::echo_answer(req);
    v1::JoinResponse r;
    r.set_request_id(req.request_id());
    r.mutable_error()->set_code(v1::ENV_ERROR_CODE_NOT_READY);
    r.mutable_error()->set_message("warming up");
    r.mutable_error()->set_is_recoverable(true);
    return r;
  });
  auto client = ready();
  auto reset = rt.run([&]() { return client.reset(v1::ResetRequest{}); });
  ASSERT_FALSE(reset);
  const auto* env = reset.error().get_if<error::EnvError>();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->code, error::EnvErrorCode::NotReady);
  EXPECT_TRUE(env->is_recoverable);
  // The reply never set debug information, and its absence must stay distinguishable from an empty
  // text.
  EXPECT_EQ(env->debug_info, std::nullopt);
  EXPECT_EQ(err(reset), "environment error: [NotReady] warming up");
  EXPECT_EQ(client.state(), ClientState::Ready);
  EXPECT_TRUE(rt.run([&]() { return client.step(step_request()); }));
}

TEST_F(ClientTest, UnexpectedAnswerKindNamesTheExpectedMessageAndKeepsItsTimings) {
  // Tag 1 draws a reset reply to a step request, and any other tag a reply with no kind at all.
  // Both carry the same timings.
  server.set_responder([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    v1::JoinResponse r;
    r.set_request_id(req.request_id());
    if (req.step().timeout_ms() == 1) r.mutable_reset();
    r.set_endpoint_total_ns(900);
    r.set_lane_skew_ns(5);
    r.set_user_ns(40);
    return r;
  });
  auto client = ready();
  auto wrong = rt.run([&]() { return client.step(step_request(1)); });
  ASSERT_FALSE(wrong);
  const auto* p = wrong.error().get_if<error::ProtocolError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, error::ProtocolError::Kind::UnexpectedMessage);
  // For an unexpected message this field holds what was expected, while actual holds a printed
  // form of what came.
  EXPECT_EQ(p->message, "StepResponse");
  EXPECT_TRUE(p->actual.starts_with("Some(Reset(ResetResponse {")) << p->actual;
  // The timings are recorded although the step itself failed. Those the endpoint left unset, such
  // as decode_ns, read as 0.
  EXPECT_EQ(client.last_phases().endpoint_total_ns, 900u);
  EXPECT_EQ(client.last_phases().phases.lane_skew_ns, 5u);
  EXPECT_EQ(client.last_phases().phases.user_ns, 40u);
  EXPECT_EQ(client.last_phases().phases.decode_ns, 0u);

  auto none = rt.run([&]() { return client.step(step_request(2)); });
  EXPECT_EQ(err(none), "protocol error: unexpected message: expected StepResponse, got None");
  client.clear_last_phases();
  // Clearing returns to the default value, so old timings cannot be taken for those of a later
  // call.
  EXPECT_EQ(client.last_phases(), LastPhases{});
}

// --- abandonment -------------------------------------------------------------------

TEST_F(ClientTest, CallAbandonedAtItsTimeoutLeavesTheClientWorking) {
  log::testing::Capture capture("warn");
  // The counter is shared with the responder, which runs on the server's side, hence the atomic.
  // Only the first request sees 0 and stays unanswered.
  auto seen = std::make_shared<std::atomic<int>>(0);
  server.set_responder([seen](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    if ((*seen)++ == 0) return std::nullopt;  // the first request is answered late
    return korvex_test::echo_answer(req);
  });
  auto client = ready();
  // The step coroutine is given up after 200 ms, and an empty optional means that the time ran
  // out. The client must remain Ready after an operation was cut off halfway.
  auto abandoned = rt.run([&]() { return with_timeout(client.step(step_request()), 200ms); });
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(client.state(), ClientState::Ready);
  // Keeps hold of the map so that its size can be read again after the late answer.
  auto pending = client.shared()->stream()->pending;
  EXPECT_EQ(pending->size(), 1u);  // waits for its late answer

  v1::JoinResponse late;
  late.set_request_id("grpc-req-1");
  late.mutable_step()->add_rewards(-1.0);
  ASSERT_TRUE(server.answer(late));
  auto next = rt.run([&]() { return client.step(step_request()); });
  ASSERT_TRUE(next) << err(next);
  // The late answer carried -1.0 for grpc-req-1. This step has an id of its own, so it must get
  // the 1.0 meant for it.
  EXPECT_EQ(next->rewards(0), 1.0);
  // No waiting is needed here: the late answer was written to the stream before the step's answer,
  // so it was handled first.
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ClientTest, RequestAbandonedWhileWaitingForQueueRoomLeavesNoWaiter) {
  server.hold_answers();
  // With reading paused as well, requests pile up on the client's side instead of being taken off
  // the stream.
  server.pause_reading(true);
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.ensure_join_stream(); }));
  // A copy of the stream's handles, so the waiting map can be examined after the senders are done.
  auto stream = *client.shared()->stream();
  // Large requests fill the transport's windows, then the queue of 32.
  const std::string payload(1 << 20, 'x');
  std::vector<std::future<std::optional<Result<v1::JoinResponse>>>> senders;
  // Twice the queue's capacity of 32, at 1 MiB each, so some senders are still waiting for room
  // when their time runs out.
  for (int i = 0; i < 64; ++i) {
    senders.push_back(rt.start([&, i]() {
      v1::JoinRequest req;
      req.set_request_id("big-" + std::to_string(i));
      req.mutable_step()->mutable_action()->add_leaves(payload);
      return with_timeout(client.send_on_stream(std::move(req)), 1500ms);
    }));
  }
  int abandoned = 0;
  for (auto& s : senders) abandoned += s.get().has_value() ? 0 : 1;
  // No sender gets a reply, whether it was queued or still waiting for room, so each of the 64
  // times out.
  EXPECT_EQ(abandoned, 64);
  // Only requests that were queued wait for an answer; those abandoned while
  // waiting for room took their slots back.
  EXPECT_LT(stream.pending->size(), 64u);
  // Together the two bounds allow 32 to 63 entries: at least a full queue of sent requests, and at
  // least one slot taken back by a sender that never got room.
  EXPECT_GE(stream.pending->size(), RequestSender::kCapacity);
  server.pause_reading(false);
}

// --- the stream ending ---------------------------------------------------------------

TEST_F(ClientTest, StreamEndingWithWaitersFailsEachOnceWithoutReopening) {
  log::testing::Capture capture("trace");
  server.hold_answers();
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.ensure_join_stream(); }));
  std::vector<std::future<Result<v1::JoinResponse>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(rt.start([&]() {
      v1::JoinRequest req;
      // The id is drawn inside the started function, so the three waiters may get their ids in any
      // order. Only their being distinct matters.
      req.set_request_id(client.next_request_id());
      req.mutable_step();
      return client.send_on_stream(std::move(req));
    }));
  }
  ASSERT_TRUE(server.wait_requests(3));
  // Even an end with status OK is a failure for those still waiting, because their replies can no
  // longer come.
  ASSERT_TRUE(server.finish(grpc::Status::OK));
  // The client still holds its stream: the waiters must not wait for it to go.
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(err(w.get()), "transport error: connection closed");
  }
  // Each waiter logs its own failure, while the end of the stream is logged once however many were
  // waiting.
  EXPECT_EQ(capture.with_message("env join stream closed while waiting for response").size(), 3u);
  EXPECT_EQ(capture.with_message("env join stream ended").size(), 1u);

  auto started = std::chrono::steady_clock::now();
  auto next = rt.run([&]() { return client.step(step_request()); });
  EXPECT_EQ(err(next), "transport error: connection closed");
  // The call fails on finding the stream ended, without waiting for any timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(capture.with_message("env join stream already ended; cannot send request").size(), 1u);
  // The count is still 1, so the failed step did not open a new stream behind the caller's back.
  // The client also stays Ready, since the end of a stream does not change its state.
  EXPECT_EQ(server.join_calls(), 1);
  EXPECT_EQ(client.state(), ClientState::Ready);
}

TEST_F(ClientTest, StreamBrokenWithUnavailableFailsEachWaiterWithTheStatus) {
  log::testing::Capture capture("trace");
  server.set_responder([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    // Tag 0 is echoed and tag 1 is left waiting, so one responder serves both the first step and
    // the three waiters.
    if (req.step().timeout_ms() == 0) return korvex_test::echo_answer(req);
    return std::nullopt;
  });
  auto client = ready();
  // One answered exchange marks the stream as accepted by the endpoint. A call refused before that
  // is treated differently: its slot is cleared and a later operation may open another.
  ASSERT_TRUE(rt.run([&]() { return client.step(step_request(0)); }));  // accepted and answered
  std::vector<std::future<Result<v1::JoinResponse>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(rt.start([&]() {
      v1::JoinRequest req;
      req.set_request_id(client.next_request_id());
      *req.mutable_step() = step_request(1);
      return client.send_on_stream(std::move(req));
    }));
  }
  // One answered step and three waiters make four requests.
  ASSERT_TRUE(server.wait_requests(4));
  ASSERT_TRUE(server.finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "endpoint going away")));
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    // Unlike an end with OK, an error status reaches each waiter with its own message in place of
    // "connection closed".
    EXPECT_EQ(err(w.get()), "transport error: server unavailable: endpoint going away");
  }
  EXPECT_EQ(capture.with_message("join stream error from env server").size(), 1u);
  EXPECT_EQ(capture.with_message("env join stream returned an error status").size(), 3u);
  // An accepted stream that broke is not reopened.
  EXPECT_EQ(err(rt.run([&]() { return client.step(step_request(0)); })), "transport error: connection closed");
  EXPECT_EQ(server.join_calls(), 1);
}

TEST_F(ClientTest, RefusedJoinFailsTheOperationAndALaterOneOpensAnew) {
  // The Join call itself is turned down, before any reply has come over it.
  server.refuse_joins(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                   "environment already has an active Join session; only one client may be "
                                   "connected at a time"));
  auto client = ready();
  auto refused = rt.run([&]() { return client.step(step_request()); });
  EXPECT_EQ(err(refused),
            "transport error: grpc status FailedPrecondition: environment already has an active Join session; only "
            "one client may be connected at a time");
  // The refusal clears the slot as the call ends.
  for (int i = 0; i < 200 && client.shared()->stream(); ++i) std::this_thread::sleep_for(10ms);
  // An empty slot is what lets the next operation open a stream. Had the ended stream stayed
  // there, the step below would fail with "connection closed".
  EXPECT_FALSE(client.shared()->stream());
  auto next = rt.run([&]() { return client.step(step_request()); });
  ASSERT_TRUE(next) << err(next);
  // The refused call counts as well: one refusal and one stream opened anew.
  EXPECT_EQ(server.join_calls(), 2);
}

// --- close, shutdown, local state ----------------------------------------------------------

TEST_F(ClientTest, CloseWithoutStreamSendsNothingAndClosesTheClient) {
  auto client = ready();
  auto closed = rt.run([&]() { return client.close(); });
  ASSERT_TRUE(closed) << err(closed);
  // With no stream there is no session to end, so the client makes up an empty reply without
  // opening one for the purpose.
  EXPECT_EQ(closed->final_episodes_size(), 0);
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_EQ(server.join_calls(), 0);
  // Once closed, further calls fail with "not connected", whereas a client that has not yet shaken
  // hands reports "handshake not completed".
  EXPECT_EQ(err(rt.run([&]() { return client.close(); })), "client error: not connected");
  EXPECT_EQ(err(rt.run([&]() { return client.step(step_request()); })), "client error: not connected");
}

TEST_F(ClientTest, CloseOnOpenStreamReturnsFinalEpisodesAndClosesTheClient) {
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.step(step_request()); }));
  auto closed = rt.run([&]() { return client.close(); });
  ASSERT_TRUE(closed) << err(closed);
  ASSERT_EQ(closed->final_episodes_size(), 1);
  EXPECT_EQ(closed->final_episodes(0).episode_id(), "final");
  EXPECT_EQ(client.state(), ClientState::Closed);
  auto requests = server.requests();
  // The step and the close request. The endpoint is told of the close over the same stream before
  // the client lets go of it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].close().reason(), "client close");
  // Letting go of the stream ends the session.
  EXPECT_TRUE(server.wait_session_ended());
}

TEST_F(ClientTest, CloseAnsweredWithErrorStillClosesTheClient) {
  server.set_responder([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    v1::JoinResponse r = korvex_test::echo_answer(req);
    if (req.has_close()) {
      // Setting the error replaces the close reply that echo_answer had filled in, since a
      // response holds one kind at a time.
      r.mutable_error()->set_code(v1::ENV_ERROR_CODE_INTERNAL);
      r.mutable_error()->set_message("close failed");
    }
    return r;
  });
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.step(step_request()); }));
  EXPECT_EQ(err(rt.run([&]() { return client.close(); })), "environment error: [Internal] close failed");
  // An error in reply to close is reported, but the endpoint did answer, so the client counts as
  // closed.
  EXPECT_EQ(client.state(), ClientState::Closed);
}

TEST_F(ClientTest, CloseAfterTheStreamEndedFailsAndLeavesTheClientReady) {
  auto client = ready();
  ASSERT_TRUE(rt.run([&]() { return client.step(step_request()); }));
  ASSERT_TRUE(server.finish(grpc::Status::OK));
  // This is the endpoint's view. The client may learn of the end slightly later, which is why the
  // close below is tried repeatedly.
  ASSERT_TRUE(server.wait_session_ended());
  Result<v1::CloseEnvsResponse> closed;
  for (int i = 0; i < 100; ++i) {
    closed = rt.run([&]() { return client.close(); });
    if (!closed) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(err(closed), "transport error: connection closed");
  // Here no reply came at all, so the state is left alone, in contrast to a close answered with an
  // error.
  EXPECT_EQ(client.state(), ClientState::Ready);
  // Closes the client locally without needing a working stream, which is the way out after a close
  // that failed.
  client.detach();
  EXPECT_EQ(client.state(), ClientState::Closed);
}

TEST_F(ClientTest, ShutdownAcceptedClosesTheClientAndRefusedKeepsIt) {
  auto client = ready("tok");
  v1::ShutdownResponse refused;
  refused.mutable_base()->set_accepted(false);
  server.set_shutdown(refused);
  auto r = rt.run([&]() { return client.shutdown("maintenance"); });
  ASSERT_TRUE(r) << err(r);
  // A refusal is a successful call whose answer is no: the result holds a value, accepted() is
  // false, and the client stays usable.
  EXPECT_FALSE(r->accepted());
  EXPECT_EQ(client.state(), ClientState::Ready);
  EXPECT_EQ(server.last_shutdown_reason(), "maintenance");

  v1::ShutdownResponse accepted;
  accepted.mutable_base()->set_accepted(true);
  server.set_shutdown(accepted);
  r = rt.run([&]() { return client.shutdown(""); });
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(r->accepted());
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_EQ(err(rt.run([&]() { return client.shutdown("again"); })), "client error: not connected");
  // The third shutdown was stopped by the client's own state check, so the endpoint saw two.
  EXPECT_EQ(server.shutdowns(), 2);

  server.set_shutdown(v1::ShutdownResponse{});
  // A new client is needed because the first one is Closed and would fail before reaching the
  // endpoint.
  auto other = ready();
  EXPECT_EQ(err(rt.run([&]() { return other.shutdown("x"); })),
            "protocol error: handshake failed: shutdown response missing base");
}

TEST(Shared, RequestIdsCountFromOneAndStateBytesReadAsClosed) {
  Shared shared;
  EXPECT_EQ(shared.next_request_id(), "grpc-req-1");
  EXPECT_EQ(shared.next_request_id(), "grpc-req-2");
  EXPECT_EQ(shared.state(), ClientState::Connected);
  shared.set_state(ClientState::Ready);
  EXPECT_EQ(shared.state(), ClientState::Ready);
  // State is kept as a byte, and values beyond the known ones must not pass for a usable state.
  // Bytes 3 and 200 therefore read as Closed just as 2 does.
  for (std::uint8_t b : {2, 3, 200}) {
    shared.set_state_byte(b);
    EXPECT_EQ(shared.state(), ClientState::Closed);
  }
}

TEST_F(ClientTest, EnsureReadyFollowsTheState) {
  auto client = connect();
  // ensure_ready is a plain local check, called here without the runner. It tells a missing
  // handshake apart from a closed client.
  EXPECT_EQ(err(client.ensure_ready()), "client error: handshake not completed");
  ASSERT_TRUE(rt.run([&]() { return client.handshake(); }));
  EXPECT_TRUE(client.ensure_ready());
  client.close_local();
  // Closing a second time has no further effect, so cleanup code need not check the state first.
  client.close_local();
  EXPECT_EQ(err(client.ensure_ready()), "client error: not connected");
}

// An endpoint that handshakes properly and then answers every Join request
// with bytes that are no JoinResponse (`garbage`), keeping the call open.
class GarbageEnvServer final
    : public v1::EnvService::WithCallbackMethod_Handshake<
          v1::EnvService::WithRawCallbackMethod_Join<v1::EnvService::WithCallbackMethod_Shutdown<v1::EnvService::Service>>> {
 public:
  // The literal is split before "ab" because a and b are hexadecimal digits and would otherwise be
  // read as part of the escape in front of them.
  explicit GarbageEnvServer(std::string garbage = std::string("\x0a\x05" "ab", 4)) : garbage_(std::move(garbage)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is written to port_ once the server
    // has started, so address() is meaningful only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // The deadline is needed because Join calls are kept open. When the two seconds are over, gRPC
  // cancels those that remain, which brings them to OnCancel.
  ~GarbageEnvServer() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::ServerUnaryReactor* Handshake(grpc::CallbackServerContext* ctx, const v1::HandshakeRequest*,
                                      v1::HandshakeResponse* response) override {
    *response = korvex_test::compatible_handshake();
    // The default reactor belongs to the context, so unlike the Join reactor below it is not
    // allocated or deleted here.
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Join(grpc::CallbackServerContext*) override {
    // The reactor owns itself and is freed in OnDone, so nothing else may keep or delete the
    // pointer.
    return new Garbage(garbage_);
  }

 private:
  // Serves one Join call with raw bytes. It keeps a read outstanding to notice requests and the
  // client's end, and has at most one write in flight.
  class Garbage final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    // The buffer is built from slice_, so slice_ has to be declared before garbage_; members are
    // initialised in order of declaration.
    explicit Garbage(const std::string& bytes) : slice_(bytes), garbage_(&slice_, 1) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      std::lock_guard lock(mu_);
      // A failed read means the client has finished sending or the call is broken. Either way the
      // call ends and no new read is started.
      if (!ok) return finish(grpc::Status::OK);
      // gRPC allows one outstanding write per call. A request read while a write is still in
      // flight starts no further write.
      if (!writing_) {
        writing_ = true;
        StartWrite(&garbage_);
      }
      StartRead(&in_);
    }
    void OnWriteDone(bool) override {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    void OnCancel() override {
      std::lock_guard lock(mu_);
      finish(grpc::Status::CANCELLED);
    }
    // gRPC calls this last, after the other callbacks have finished, so this is the place where
    // the object may free itself.
    void OnDone() override { delete this; }

   private:
    // Finish may be called only once, yet a failed read and a cancellation can both ask for it.
    // Callers must already hold mu_, which guards finished_.
    void finish(grpc::Status status) {
      if (finished_) return;
      finished_ = true;
      Finish(std::move(status));
    }
    std::mutex mu_;
    bool writing_ = false;
    bool finished_ = false;
    // A member rather than a local because it has to stay valid until OnReadDone. Its contents are
    // never looked at.
    grpc::ByteBuffer in_;
    grpc::Slice slice_;
    grpc::ByteBuffer garbage_;
  };

  std::string garbage_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST(BadServer, AMalformedReplyFailsTheCallWithTheFieldAtFault) {
  log::testing::Capture quiet("off");
  struct Case {
    std::string bytes;
    std::string text;  // after "failed to decode Protobuf message: "
  };
  // The lengths are given explicitly because some payloads contain zero bytes, where a string
  // built from the literal alone would stop. The expected texts name the innermost field first and
  // then what encloses it: EpisodeMetadata.episode_id, then StepResponse.completed_episodes, then
  // JoinResponse.kind.
  const std::vector<Case> cases = {
      {std::string("\x3a\x00\x28\x01", 4),
       "JoinResponse.request_id: invalid wire type: Varint (expected LengthDelimited)"},
      {std::string("\x0a\x04\x0a\x02\x08\x01", 6),
       "SpaceValue.leaves: ResetResponse.observation: JoinResponse.kind: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {std::string("\x12\x06\x32\x04\x0a\x02\xc3\x28", 8),
       "EpisodeMetadata.episode_id: StepResponse.completed_episodes: JoinResponse.kind: invalid string value: data is "
       "not UTF-8 encoded"},
      {std::string("\x3a\x00\x32\x00", 4),
       "JoinResponse.endpoint_total_ns: invalid wire type: LengthDelimited (expected Varint)"},
  };
  AsyncRunner rt{3};
  for (const auto& c : cases) {
    // A new server and client for each case, since an undecodable reply ends the stream it arrived
    // on.
    GarbageEnvServer server(c.bytes);
    auto connected = rt.run([&]() { return EnvClient::connect_with_token(server.address(), ""); });
    ASSERT_TRUE(connected.has_value());
    EnvClient client = std::move(*connected);
    ASSERT_TRUE(rt.run([&]() { return client.handshake(); }).has_value());
    auto reset = rt.start([&]() { return client.reset(v1::ResetRequest()); });
    ASSERT_EQ(reset.wait_for(5s), std::future_status::ready);
    auto result = reset.get();
    ASSERT_FALSE(result.has_value()) << c.text;
    const std::string text = to_string(result.error());
    // Only the end of the text is compared, so whatever precedes "could not be decoded" is left
    // open. For the first case the size part reads "(4 bytes)".
    EXPECT_TRUE(text.ends_with("could not be decoded (" + std::to_string(c.bytes.size()) +
                               " bytes): failed to decode Protobuf message: " + c.text))
        << text;
    // Lets go of the stream before the server is destroyed at the end of this pass.
    client.close_local();
  }
}

TEST(BadServer, UndecodableReplyFailsTheWaitingCallAndEndsTheStream) {
  log::testing::Capture capture("error");
  AsyncRunner rt{3};
  GarbageEnvServer server;
  auto connected = rt.run([&]() { return EnvClient::connect_with_token(server.address(), ""); });
  ASSERT_TRUE(connected.has_value());
  EnvClient client = std::move(*connected);
  ASSERT_TRUE(rt.run([&]() { return client.handshake(); }).has_value());

  // No request timeout: only the stream's end can release the caller.
  auto reset = rt.start([&]() { return client.reset(v1::ResetRequest()); });
  ASSERT_EQ(reset.wait_for(5s), std::future_status::ready);
  auto result = reset.get();
  ASSERT_FALSE(result.has_value());
  const std::string text = to_string(result.error());
  EXPECT_NE(text.find("could not be decoded"), std::string::npos) << text;
  // Logged once for the stream as a whole, in addition to the error the waiting caller receives.
  EXPECT_EQ(capture.with_message("ending the env join stream: a reply could not be decoded").size(), 1u);

  // The stream has ended: later calls fail at once instead of waiting.
  auto next = rt.start([&]() { return client.step(step_request()); });
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  // The five-second wait above is the real check. The server would still accept requests, so only
  // the client's knowledge that its stream has ended makes this call return with an error.
  EXPECT_FALSE(next.get().has_value());
}

}  // namespace
}  // namespace korvex_grpc::env::client
