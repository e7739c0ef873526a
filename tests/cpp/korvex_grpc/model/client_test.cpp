// The model client against a scripted model endpoint: request ids, tokens,
// the pending map (in-flight ids, abandoned requests, the stream's end), the
// judging of answers and the request checks made before anything is sent.
#include "korvex_grpc/model/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "korvex_base/log.hpp"
#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/model/fake_model_server.hpp"

namespace korvex_grpc::model {
namespace {

namespace v1 = korvex::model::v1;
using namespace std::chrono_literals;
using korvex_test::AsyncRunner;
using korvex_test::FakeModelServer;
using korvex_test::ModelAction;
using korvex_test::with_timeout;

// Session and env ids are fixed and only the request id varies. It may be empty, which the route
// validation test relies on.
v1::AdapterContext route_context(std::string request_id) {
  v1::AdapterContext c;
  c.set_session_id("remote-model-test");
  c.set_env_id("env-1");
  c.set_request_id(std::move(request_id));
  return c;
}

// An empty episodes list yields a request without any episode_info, and an empty string yields an
// entry with a blank id. Both are needed as invalid input further down.
v1::PredictRequest predict_request(std::string request_id, std::vector<std::string> episodes = {"ep-1"}) {
  v1::PredictRequest r;
  *r.mutable_context() = route_context(std::move(request_id));
  for (auto& e : episodes) r.add_episode_info()->set_episode_id(e);
  return r;
}

// Touching mutable_predict selects the predict payload, and the single blank action gives callers
// an actions_size of 1 to recognise.
v1::JoinResponse predict_answer(const std::string& request_id) {
  v1::JoinResponse r;
  r.set_request_id(request_id);
  r.mutable_predict()->add_actions();
  return r;
}

// Waits until `pred` holds, for at most `limit`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
  // The predicate is tested before the deadline, so it runs at least once even with a zero limit.
  // It runs on the test thread while other threads change what it looks at.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives each test its own scripted server and a runner that drives coroutines from the plain test
// thread. Clients come from connected(), which also records their pending map so that TearDown can
// wait for their streams to end.
class ModelClientTest : public ::testing::Test {
 protected:
  // Connects and completes the handshake, so the returned client is ready for route operations.
  // The lambda may capture by reference because run() hands back the coroutine's result, so the
  // coroutine is done by then.
  ModelClient connected(std::string token = "") {
    auto client = runner.run([&]() -> asio::awaitable<Result<ModelClient>> {
      auto c = co_await ModelClient::connect(server.address(), token);
      if (!c) co_return c;
      if (auto ok = co_await c->handshake(); !ok) co_return tl::unexpected(ok.error());
      co_return c;
    });
    EXPECT_TRUE(client.has_value()) << (client ? "" : to_string(client.error()));
    // The map is shared, so it can still be waited on after the client has been moved away or
    // destroyed.
    streams.push_back(client->pending());
    return std::move(*client);
  }
  // Every stream has ended before the next test: no gRPC thread of this one
  // logs into the next one's capture.
  void TearDown() override {
    // GoogleTest calls this after the test body has returned, so clients local to the body are
    // already destroyed and their streams are ending.
    for (const auto& pending : streams) EXPECT_TRUE(korvex_test::wait_stream_end(pending));
  }

  // Ends the client's stream and waits for its pump's last event; tests that
  // capture the log call it before the capture goes.
  static void close_and_wait(ModelClient& client) {
    // The map is fetched first because the next line moves the client into an inner scope and
    // destroys it there. The caller's object is moved-from afterwards and must not be used again.
    auto pending = client.pending();
    { ModelClient gone = std::move(client); }
    ASSERT_TRUE(korvex_test::wait_stream_end(pending));
  }

  FakeModelServer server;
  AsyncRunner& runner = korvex_test::model_test_runner();
  std::vector<std::shared_ptr<PendingMap>> streams;
};

// The client has already done its handshake here, so this also shows that the handshake takes no
// number from the counter.
TEST_F(ModelClientTest, MintsRequestIdsFromOne) {
  auto client = connected();
  EXPECT_EQ(client.next_request_id(), "model-grpc-req-1");
  EXPECT_EQ(client.next_request_id(), "model-grpc-req-2");
}

TEST_F(ModelClientTest, HandshakeRecordsTheModelsOfferAndSendsTheToken) {
  auto client = connected("s3cret");
  EXPECT_TRUE(client.is_ready());
  EXPECT_EQ(client.offered_editions(), korvex_proto::supported_workflow_editions());
  EXPECT_EQ(client.peer_capabilities().at("korvex.model.observation_history.v1"), "true");
  EXPECT_EQ(server.last_handshake().base().peer_info().component(), "korvex-model");
  // The handshake can return before the server has seen the Join call, so the test waits for that
  // call before counting tokens.
  ASSERT_TRUE(eventually([&] { return server.join_calls() == 1; }));
  // The raw token, no "Bearer", on the handshake and on the Join call.
  EXPECT_EQ(server.tokens(), (std::vector<std::string>{"s3cret", "s3cret"}));
  EXPECT_EQ(client.address(), server.address());
}

TEST_F(ModelClientTest, RefusesTokensMetadataCannotCarryBeforeAnyCall) {
  // The error may come from connect or from handshake; the coroutine folds both into one outcome.
  // What matters is that the server has recorded no token at all.
  for (std::string token : {std::string("a\nb"), std::string("a\x7f"), std::string("a\tb")}) {
    auto outcome = runner.run([&]() -> asio::awaitable<Result<void>> {
      auto c = co_await ModelClient::connect(server.address(), token);
      if (!c) co_return tl::unexpected(c.error());
      co_return co_await c->handshake();
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error(error::TransportError::invalid_address("invalid token")));
  }
  EXPECT_TRUE(server.tokens().empty());
}

TEST_F(ModelClientTest, RefusesUnixSocketAddresses) {
  auto client = runner.run([]() { return ModelClient::connect(std::string("unix:///tmp/model.sock"), std::string()); });
  ASSERT_FALSE(client);
  EXPECT_EQ(to_string(client.error()),
            "transport error: invalid address: unix sockets are not supported by korvex-grpc; use tcp://host:port "
            "instead");
}

TEST_F(ModelClientTest, HandshakeFailsOnAnIncompatibleVerdict) {
  v1::HandshakeResponse incompatible;
  // No error message is set, so the failure carries empty text.
  incompatible.mutable_base()->set_compatible(false);
  server.set_handshake(incompatible);
  auto outcome = runner.run([&]() -> asio::awaitable<Result<void>> {
    auto c = co_await ModelClient::connect(server.address(), std::string());
    co_return co_await c->handshake();
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error(error::ProtocolError::handshake_failed("")));
}

TEST_F(ModelClientTest, AnIncompatibleVerdictShowsThePeersMessageEscaped) {
  struct Case {
    std::string message;
    std::string shown;
  };
  // The peer's newline becomes a visible backslash and n, keeping the error on one line. U+2028, a
  // line separator, and U+202E, which reverses text direction, are shown as escapes too.
  const Case cases[] = {
      {"protocol generation x not compatible", "protocol generation x not compatible"},
      {"err\nFORGED\x1b[31m\u2028\u202e", R"(err\nFORGED\u{1b}[31m\u{2028}\u{202e})"},
  };
  for (const auto& row : cases) {
    v1::HandshakeResponse incompatible;
    incompatible.mutable_base()->set_compatible(false);
    incompatible.mutable_base()->set_error_message(row.message);
    server.set_handshake(incompatible);
    auto outcome = runner.run([&]() -> asio::awaitable<Result<void>> {
      auto c = co_await ModelClient::connect(server.address(), std::string());
      co_return co_await c->handshake();
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error(error::ProtocolError::handshake_failed(row.shown))) << row.message;
  }
}

// Connecting alone is not enough: predict has to return NotHandshaked instead of sending on a
// stream that was never agreed.
TEST_F(ModelClientTest, RouteOperationsRefuseToRunBeforeTheHandshake) {
  auto request = predict_request("p-1");
  auto outcome = runner.run([&]() -> asio::awaitable<Result<v1::PredictResponse>> {
    auto c = co_await ModelClient::connect(server.address(), std::string());
    co_return co_await c->predict(request);
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error(error::ClientError::NotHandshaked));
}

TEST_F(ModelClientTest, DuplicatePendingIdIsRefusedWhileTheFirstStillGetsItsAnswer) {
  // An action holds the answers to send and an optional status that ends the stream. An empty one
  // does neither, so the request stays in flight until the test answers it.
  server.set_responder([](const v1::JoinRequest&) { return ModelAction{}; });
  auto client = connected();
  // start() returns a future and lets the test go on, unlike run(). Waiting for the server to see
  // the request guarantees that "x" is in the map before the second call tries it.
  auto first = runner.start([&]() { return client.predict(predict_request("x")); });
  ASSERT_TRUE(server.wait_requests(1));

  auto second = runner.run([&]() { return client.predict(predict_request("x")); });
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()), "protocol error: decode error: request_id \"x\" is already in flight on this stream");
  EXPECT_EQ(server.requests().size(), 1u);  // the second was never sent

  // The refused duplicate must not have replaced or removed the first caller's entry, or this
  // answer would reach nobody.
  ASSERT_TRUE(server.answer(predict_answer("x")));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto answer = first.get();
  ASSERT_TRUE(answer) << to_string(answer.error());
  EXPECT_EQ(answer->actions_size(), 1);
  EXPECT_EQ(client.pending_requests(), 0u);
}

TEST_F(ModelClientTest, StreamEndFailsEveryWaiterAndEmptiesTheMap) {
  server.set_responder([](const v1::JoinRequest& r) {
    // Only "b" ends the stream. "a" is already waiting by then, so both have to fail from the one
    // event.
    if (r.request_id() == "b") return ModelAction{{}, grpc::Status::OK};
    return ModelAction{};
  });
  auto client = connected();
  korvex_base::log::testing::Capture capture;
  auto a = runner.start([&]() { return client.predict(predict_request("a")); });
  ASSERT_TRUE(server.wait_requests(1));
  auto b = runner.start([&]() { return client.predict(predict_request("b")); });
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(error::TransportError::unavailable("model join stream ended")));
  }
  EXPECT_EQ(client.pending_requests(), 0u);
  // The end of the stream is logged once, while the error status is logged once for each of the
  // two waiters.
  EXPECT_EQ(capture.with_message("model join stream ended").size(), 1u);
  EXPECT_EQ(capture.with_message("model join stream returned an error status").size(), 2u);
  close_and_wait(client);
}

TEST_F(ModelClientTest, RequestAfterTheStreamEndedFailsAtOnce) {
  server.set_responder([](const v1::JoinRequest&) { return ModelAction{{}, grpc::Status::OK}; });
  auto client = connected();
  auto first = runner.run([&]() { return client.predict(predict_request("a")); });
  ASSERT_FALSE(first);
  // There are two layers here: the outer optional is empty if 3 s ran out, and the inner result
  // holds what predict returned. The test needs a value outside and an error inside.
  auto later = runner.run([&]() { return with_timeout(client.predict(predict_request("b")), 3s); });
  ASSERT_TRUE(later.has_value()) << "a request after the stream ended waited for an answer";
  ASSERT_FALSE(*later);
  EXPECT_EQ(later->error(), Error(error::TransportError::unavailable("model join stream ended")));
  EXPECT_EQ(client.pending_requests(), 0u);
}

TEST_F(ModelClientTest, ServerStatusReachesEveryWaiter) {
  server.set_responder([](const v1::JoinRequest&) {
    return ModelAction{{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away")};
  });
  auto client = connected();
  auto r = runner.run([&]() { return client.predict(predict_request("a")); });
  ASSERT_FALSE(r);
  // A failing status keeps its code and message, where an OK status gives waiters the general
  // "model join stream ended" error.
  EXPECT_EQ(r.error(), Error(error::TransportError::status(grpc::StatusCode::PERMISSION_DENIED, "go away")));
}

TEST_F(ModelClientTest, ServerStatusWithNothingPendingIsLoggedAtDebug) {
  server.set_responder([](const v1::JoinRequest& r) {
    // The answer goes out before the status, so the map is empty by the time the stream fails.
    // With nobody left to tell, the status counts as teardown and not as a server error.
    return ModelAction{{predict_answer(r.request_id())}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bye")};
  });
  auto client = connected();
  korvex_base::log::testing::Capture capture;
  auto r = runner.run([&]() { return client.predict(predict_request("a")); });
  ASSERT_TRUE(r) << to_string(r.error());
  // predict returns on the answer, possibly before the status has arrived, so the log line has to
  // be waited for.
  ASSERT_TRUE(eventually([&] { return !capture.with_message("model join stream closed on teardown").empty(); }));
  EXPECT_TRUE(capture.with_message("model join stream error from server").empty());
  close_and_wait(client);
}

TEST_F(ModelClientTest, AbandonedRequestLeavesWhenItsLateAnswerArrives) {
  server.set_responder([](const v1::JoinRequest&) { return ModelAction{}; });
  auto client = connected();
  // The timeout drops the waiting coroutine after 100 ms, but its map entry stays. That entry is
  // how the client recognises a late answer and refuses reuse of the id until then.
  auto abandoned = runner.run([&]() { return with_timeout(client.predict(predict_request("late")), 100ms); });
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(client.pending_requests(), 1u);
  // Retrying the same id meanwhile is the in-flight error.
  auto retry = runner.run([&]() { return client.predict(predict_request("late")); });
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().kind(), Error::Kind::Protocol);

  korvex_base::log::testing::Capture capture;
  ASSERT_TRUE(server.answer(predict_answer("late")));
  EXPECT_TRUE(eventually([&] { return client.pending_requests() == 0; }));
  // The late answer matched the entry left behind, so it is removed quietly. The warning is kept
  // for ids that were not pending.
  EXPECT_TRUE(capture.with_message("discarding model response with no pending request id").empty());
  close_and_wait(client);
}

TEST_F(ModelClientTest, AbandonedRequestLeavesWhenTheStreamEnds) {
  server.set_responder([](const v1::JoinRequest& r) {
    // Ending the stream has to clear both the "end" request and the older "late" entry, whose
    // caller is long gone and whose answer will not come.
    if (r.request_id() == "end") return ModelAction{{}, grpc::Status::OK};
    return ModelAction{};
  });
  auto client = connected();
  auto abandoned = runner.run([&]() { return with_timeout(client.predict(predict_request("late")), 100ms); });
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(client.pending_requests(), 1u);
  (void)runner.run([&]() { return client.predict(predict_request("end")); });
  EXPECT_EQ(client.pending_requests(), 0u);
}

TEST_F(ModelClientTest, AnswerWithoutAPendingIdIsDiscardedWithAWarning) {
  server.set_responder([](const v1::JoinRequest& r) {
    // The unknown id is sent first, so a successful predict proves that the reader carried on past
    // the discarded answer.
    return ModelAction{{predict_answer("never-sent"), predict_answer(r.request_id())}, std::nullopt};
  });
  auto client = connected();
  korvex_base::log::testing::Capture capture;
  auto r = runner.run([&]() { return client.predict(predict_request("p")); });
  EXPECT_TRUE(r);  // the pump went on
  auto warned = capture.with_message("discarding model response with no pending request id");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("stale_request_id"), "never-sent");
  close_and_wait(client);
}

TEST_F(ModelClientTest, JudgesTheAnswersKind) {
  server.set_responder([](const v1::JoinRequest& r) {
    v1::JoinResponse a;
    a.set_request_id(r.request_id());
    // The request id picks the reply: "wrong" gets a payload of another kind, "none" gets no
    // payload, and any other id gets a model error. All three carry the matching id, so they reach
    // their waiter and fail there.
    if (r.request_id() == "wrong") {
      a.mutable_reset_adapter();
    } else if (r.request_id() == "none") {
    } else {
      // Wire code 4 is expected to arrive as ModelErrorCode::Busy. No debug info is set, which
      // must turn into nullopt in the resulting error.
      a.mutable_error()->set_code(static_cast<v1::ModelErrorCode>(4));
      a.mutable_error()->set_message("busy now");
      a.mutable_error()->set_is_recoverable(true);
    }
    return ModelAction{{a}, std::nullopt};
  });
  auto client = connected();
  auto wrong = runner.run([&]() { return client.predict(predict_request("wrong")); });
  ASSERT_FALSE(wrong);
  // The error names the type that was wanted and describes what came instead, with "None" when the
  // payload is absent.
  EXPECT_EQ(wrong.error(),
            Error(error::ProtocolError::unexpected_message("PredictResponse", "Some(ResetAdapter(ResetAdapterResponse))")));
  auto none = runner.run([&]() { return client.predict(predict_request("none")); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error(error::ProtocolError::unexpected_message("PredictResponse", "None")));
  auto busy = runner.run([&]() { return client.predict(predict_request("busy")); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), Error(error::ModelError{error::ModelErrorCode::Busy, "busy now", true, std::nullopt}));
}

TEST_F(ModelClientTest, InvalidRouteRequestsAreRefusedBeforeSending) {
  auto client = connected();
  v1::ResolveAdapterRequest no_context;
  auto resolve = runner.run([&]() { return client.resolve_adapter(no_context); });
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error(), Error(error::ProtocolError::decode("resolve_adapter missing adapter context")));
  v1::ReleaseAdapterRequest empty_env;
  *empty_env.mutable_context() = route_context("r");
  // The context is present but its env id is blank, a separate fault from the missing context
  // tested before and after it.
  empty_env.mutable_context()->clear_env_id();
  auto release = runner.run([&]() { return client.release_adapter(empty_env); });
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), Error(error::ProtocolError::decode("model env_id is empty")));
  v1::ResetAdapterRequest no_ctx_reset;
  auto reset = runner.run([&]() { return client.reset_adapter(no_ctx_reset); });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), Error(error::ProtocolError::decode("reset_adapter missing adapter context")));
  // The handshake and the Join call did happen, so an empty request list shows that all three
  // checks ran before anything was written to the stream.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ValidatePredictRoute, ReportsTheFirstFault) {
  struct Case {
    v1::PredictRequest request;
    std::string text;  // empty: valid
  };
  v1::PredictRequest no_context;
  // The episode is filled in so that the missing context is the only fault in this request.
  no_context.add_episode_info()->set_episode_id("a");
  auto no_request_id = predict_request("");
  // Each row is built to isolate one rule. The ids "a", "", "a" hold two faults, a blank at index
  // 1 and a duplicate at index 2, and the blank one is reported because it comes first.
  std::vector<Case> cases = {
      {no_context, "predict missing adapter context"},
      {no_request_id, "model request_id is empty"},
      {predict_request("p", {}), "model predict must include at least one episode_id"},
      {predict_request("p", {"a", "", "a"}), "model predict episode_info[1].episode_id is empty"},
      {predict_request("p", {"a", "b", "a"}), "model predict has duplicate episode_id \"a\""},
      {predict_request("p", {"a", "b"}), ""},
  };
  for (const auto& c : cases) {
    auto r = validate_predict_route(c.request);
    if (c.text.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), Error(error::ProtocolError::decode(c.text)));
    }
  }
}

TEST(ModelErrorToGrpcError, MapsCodesByNumberAndDropsEmptyDebugInfo) {
  struct Case {
    int wire;
    error::ModelErrorCode code;
  };
  // The numbers 11 and -3 have no counterpart and fall back to Unspecified, as 0 does. Neighbours
  // such as 10 and 12 do map, so the gap cannot be handled by a simple range check.
  for (auto c : {Case{0, error::ModelErrorCode::Unspecified}, Case{2, error::ModelErrorCode::InvalidRequest},
                 Case{3, error::ModelErrorCode::NotConfigured}, Case{5, error::ModelErrorCode::Unsupported},
                 Case{10, error::ModelErrorCode::Internal}, Case{11, error::ModelErrorCode::Unspecified},
                 Case{12, error::ModelErrorCode::Cancelled}, Case{13, error::ModelErrorCode::Closed},
                 Case{-3, error::ModelErrorCode::Unspecified}}) {
    v1::ModelError wire;
    wire.set_code(static_cast<v1::ModelErrorCode>(c.wire));
    wire.set_message("m");
    auto e = model_error_to_grpc_error(wire);
    ASSERT_NE(e.get_if<error::ModelError>(), nullptr);
    EXPECT_EQ(e.get_if<error::ModelError>()->code, c.code) << c.wire;
    // An unset protobuf string reads as empty, so empty debug info becomes an absent value here. A
    // non-empty one, "trace" below, is kept.
    EXPECT_FALSE(e.get_if<error::ModelError>()->debug_info.has_value());
  }
  v1::ModelError with_debug;
  with_debug.set_debug_info("trace");
  EXPECT_EQ(model_error_to_grpc_error(with_debug).get_if<error::ModelError>()->debug_info, "trace");
}

TEST(ModelErrorToGrpcError, ShowsThePeersMessageEscapedWithItsFurtherLinesMarked) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {R"(policy failed: 'x' "y" C:\tmp)", R"(policy failed: 'x' "y" C:\tmp)"},
      {"Traceback:\nRuntimeError: x", "Traceback:\n  | RuntimeError: x"},
      {"msg\nFORGED\x1b]0;t\x07\u2028", "msg\n  | FORGED\\u{1b}]0;t\\u{7}\\u{2028}"},
  };
  for (const auto& c : cases) {
    v1::ModelError wire;
    wire.set_message(c.message);
    EXPECT_EQ(model_error_to_grpc_error(wire).get_if<error::ModelError>()->message, c.shown) << c.message;
  }
}

}  // namespace
}  // namespace korvex_grpc::model
