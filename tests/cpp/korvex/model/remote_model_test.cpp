// The remote model against a scripted model endpoint: what connect checks
// before any traffic and how it settles the edition, the ids and order of the
// route requests, chunk replay, history rows, ended episodes, close, and a
// chunk with a bad frame.
#include "korvex/model/remote_model.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "korvex_base/log.hpp"
#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/model/fake_model_server.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_spaces/value_fixtures.hpp"

namespace korvex::model {
namespace {

namespace v1 = korvex::model::v1;
namespace ks = korvex_spaces;
using namespace std::chrono_literals;
using korvex_test::AsyncRunner;
using korvex_test::FakeModelServer;
using korvex_test::ModelAction;
using korvex_test::with_timeout;
using error::Error;

// The third group starts with the UUID version, 7 or 4, and the fourth with the variant, one of 8,
// 9, a or b. The tests use regex_match, so the whole string has to be a UUID.
const std::regex kUuidV7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Observations run up to 1000 so that tests can tell them apart, while actions must stay below 10.
// The remote model drives one env; other counts are passed only to test how connect treats them.
ks::EnvContract lane_contract(std::uint32_t num_envs = 1) {
  ks::EnvContract c;
  c.id = "Remote-v0";
  c.observation_space = value_fixtures::discrete_spec(1000);
  c.action_space = value_fixtures::discrete_spec(10);
  c.num_envs = num_envs;
  return c;
}

// A frame is a batch with a single row, because the remote model has one lane.
korvex::spaces::v1::SpaceValue action_frame(std::int64_t action) {
  ks::SpaceValue v = ks::SpaceValue::discrete(action);
  return *korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(&v, 1),
                                                           value_fixtures::discrete_spec(10));
}

// A frame that cannot be read as an action of the Discrete action space.
korvex::spaces::v1::SpaceValue bad_frame() {
  // The text is encoded with a text space so that building the frame succeeds. It fails only
  // later, when the client decodes it as a Discrete action.
  ks::SpaceValue v = ks::SpaceValue::text("not an action");
  return *korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(&v, 1),
                                                           value_fixtures::text_spec(0, 32));
}

// Answers resolves (with history needs when asked), and each predict with
// the chunk `chunk(n)` gives for the n-th predict (from 1).
struct Script {
  bool history = false;
  // The default chunk has one frame, so each predict call needs its own request. The remainder
  // keeps the action inside the Discrete(10) space for any n; the first predict answers 1.
  std::function<std::vector<korvex::spaces::v1::SpaceValue>(int)> chunk = [](int n) {
    return std::vector{action_frame(n % 10)};
  };
};

void install(FakeModelServer& server, Script script) {
  // The responder is a const lambda that may be copied, so the count lives behind a shared
  // pointer. It counts predict requests only, and can therefore fall behind the number in the
  // request ids, which reset_adapter requests also use up.
  auto predicts = std::make_shared<int>(0);
  server.set_responder([script, predicts](const v1::JoinRequest& r) {
    auto a = korvex_test::plain_answer(r);
    if (r.has_resolve_adapter() && script.history) a.mutable_resolve_adapter()->mutable_history()->add_keys("obs");
    if (r.has_predict()) {
      for (auto& f : script.chunk(++*predicts)) *a.mutable_predict()->add_actions() = f;
    }
    return ModelAction{{a}, std::nullopt};
  });
}

std::int64_t discrete_of(const ks::SpaceValue& v) { return *v.as_discrete(); }

// Runs the client's coroutines to their end on a shared runner, against a server that belongs to
// the single test. Models are locals of the test body, so they are gone before TearDown waits for
// their streams.
class RemoteModelTest : public ::testing::Test {
 protected:
  Result<RemoteModel> connect(ks::EnvContract contract, std::string address = "") {
    // Only a really empty address stands for the server's own. An address of blanks is passed on,
    // which lets a test check how connect refuses it.
    if (address.empty()) address = server.address();
    auto m = runner.run([&]() { return RemoteModel::connect(address, contract); });
    // Keeping the pending map lets TearDown wait for the stream after the model itself is gone. A
    // model connected without this helper has to be waited for by its test.
    if (m) streams.push_back(m->client().pending());
    return m;
  }
  // Every stream has ended before the next test: no gRPC thread of this one
  // logs into the next one's capture.
  void TearDown() override {
    for (const auto& pending : streams) EXPECT_TRUE(korvex_test::wait_stream_end(pending));
  }
  RemoteModel connected() {
    auto m = connect(lane_contract());
    EXPECT_TRUE(m) << (m ? "" : to_string(m.error()));
    return std::move(*m);
  }
  Result<ks::SpaceValue> predict(RemoteModel& m, std::int64_t obs) {
    return runner.run([&]() { return m.predict(ks::SpaceValue::discrete(obs)); });
  }
  // The request kinds in the order the server received them, for tests where the sequence matters
  // more than the ids.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.emplace_back(korvex_grpc::model::request_kind_label(r));
    return out;
  }

  FakeModelServer server;
  AsyncRunner& runner = korvex_test::model_test_runner();
  std::vector<std::shared_ptr<korvex_grpc::model::PendingMap>> streams;
};

TEST_F(RemoteModelTest, ConnectRefusesBadContractsAndUnixAddressesBeforeAnyTraffic) {
  struct Case {
    ks::EnvContract contract;
    std::string address;  // empty: the server's
    std::string text;
  };
  // With both spaces missing, the observation space is the one reported, so it is checked first.
  auto no_spaces = lane_contract();
  no_spaces.observation_space.reset();
  no_spaces.action_space.reset();
  auto no_action = lane_contract();
  no_action.action_space.reset();
  std::vector<Case> cases = {
      {no_spaces, "", "internal error: env contract missing observation_space"},
      {no_action, "", "internal error: env contract missing action_space"},
      {lane_contract(4), "",
       "internal error: RemoteModel drives a single env, but the env contract reports num_envs=4; use num_envs=1 "
       "(this client sends one observation per predict on lane 0)"},
      {lane_contract(), "unix:///tmp/model.sock",
       "invalid address: unix sockets are not supported by korvex-grpc; use tcp://host:port instead"},
      {lane_contract(), "  ", "invalid address: empty address"},
  };
  for (const auto& c : cases) {
    auto m = connect(c.contract, c.address.empty() ? server.address() : c.address);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(to_string(m.error()), c.text);
  }
  // No token was recorded for any of the five cases, so each was refused on the client's side.
  EXPECT_TRUE(server.tokens().empty());
}

TEST_F(RemoteModelTest, TokenMetadataCannotCarryIsAnAddressError) {
  auto m = runner.run([&]() {
    // gRPC metadata values cannot hold a line break. The token is refused while connecting, as an
    // address error, instead of failing on the first call.
    return RemoteModel::connect_with_token(server.address(), std::string("line\nbreak"), lane_contract());
  });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), Error::address("invalid token"));
  EXPECT_TRUE(server.tokens().empty());
}

TEST_F(RemoteModelTest, ConnectSettlesEditionAndMintsIds) {
  auto zero = connect(lane_contract(0), "  tcp://" + server.address().substr(6) + " ");
  ASSERT_TRUE(zero) << to_string(zero.error());
  EXPECT_EQ(zero->contract().num_envs, 1u);
  EXPECT_EQ(zero->workflow_edition(), korvex_proto::supported_workflow_editions().front());
  EXPECT_TRUE(zero->session_id().starts_with("remote-model-"));
  // The prefix remote-model- is 13 characters long, and what follows is a version 4 UUID. The env
  // id has no prefix and is a version 7 UUID.
  EXPECT_TRUE(std::regex_match(zero->session_id().substr(13), kUuidV4));
  EXPECT_TRUE(std::regex_match(zero->env_id(), kUuidV7));
  EXPECT_EQ(zero->execution_horizon(), 1u);
  EXPECT_FALSE(zero->route_resolved());
  EXPECT_FALSE(zero->episode_id().has_value());
  auto other = connect(lane_contract(1));
  ASSERT_TRUE(other);
  EXPECT_NE(other->session_id(), zero->session_id());
  EXPECT_NE(other->env_id(), zero->env_id());
  EXPECT_TRUE(server.requests().empty());  // nothing on the stream yet
}

TEST_F(RemoteModelTest, NewerEditionOfEnvAndModelWarnsAndRunsAtTheOlder) {
  const std::string ours = korvex_proto::supported_workflow_editions().front();
  const std::string newer = "2099.01-9.9.9";
  server.set_handshake(korvex_test::compatible_model_handshake({ours, newer}));
  korvex_base::log::testing::Capture capture;
  auto m = runner.run([&]() {
    // Env and model both know the newer edition, and only this runtime does not. The session
    // therefore falls back to the edition all three share, and a single warning says that the
    // runtime is what holds it back. The call bypasses the fixture's connect, so the test waits
    // for the stream itself.
    return RemoteModel::connect_with_env_offer(server.address(), std::string(), lane_contract(),
                                               korvex_proto::SessionOffer{{newer, ours}});
  });
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->workflow_edition(), ours);
  auto warned = capture.with_message("runtime is the limiting tier: env and model support workflow edition " + newer +
                                     " but this runtime caps the session to " + ours +
                                     " \u2014 upgrade the runtime to run at the newer edition");
  EXPECT_EQ(warned.size(), 1u);
  // The stream ends before the capture goes, so no gRPC thread writes into it.
  auto pending = m->client().pending();
  { RemoteModel gone = std::move(*m); }
  EXPECT_TRUE(korvex_test::wait_stream_end(pending));
}

TEST_F(RemoteModelTest, ModelWithoutEditionsFailsTheFloor) {
  // An edition made of blanks counts as none, so nothing is left in common. Only the start of the
  // message is compared, because the lists after it depend on the supported editions.
  server.set_handshake(korvex_test::compatible_model_handshake({" "}));
  auto m = connect(lane_contract());
  ASSERT_FALSE(m);
  EXPECT_TRUE(to_string(m.error()).starts_with(
      "internal error: handshake failed: no mutual workflow edition across env, model, and runtime: env=["))
      << to_string(m.error());
}

TEST_F(RemoteModelTest, PredictBeforeResetFails) {
  install(server, {});
  auto m = connected();
  // The check comes before the route is resolved, so a predict without an episode sends nothing at
  // all.
  auto r = predict(m, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::internal("call reset() before predict()"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoteModelTest, FirstPredictResolvesThenPredicts) {
  install(server, {});
  auto m = connected();
  // The horizon travels in the resolve request, so it is set before the first predict.
  m.set_execution_horizon(4);
  m.reset(7);
  auto action = predict(m, 3);
  ASSERT_TRUE(action) << to_string(action.error());
  EXPECT_EQ(discrete_of(*action), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& resolve = requests[0].resolve_adapter();
  // There is one resolve per route, so its id has no number. Predict ids end in a counter that
  // starts at 1.
  EXPECT_EQ(requests[0].request_id(), m.env_id() + ":resolve_adapter");
  EXPECT_EQ(resolve.context().session_id(), m.session_id());
  EXPECT_EQ(resolve.context().env_id(), m.env_id());
  EXPECT_EQ(resolve.env_spec().id(), "Remote-v0");
  EXPECT_EQ(resolve.selected_workflow_edition(), m.workflow_edition());
  EXPECT_EQ(resolve.execution_horizon(), 4u);
  EXPECT_TRUE(resolve.delivers_history());
  // The client said that it can deliver history, but the model's answer asked for none. The
  // predict therefore has neither a step nor history rows.
  const auto& p = requests[1].predict();
  EXPECT_EQ(requests[1].request_id(), m.env_id() + ":predict:1");
  EXPECT_EQ(p.context().request_id(), requests[1].request_id());
  EXPECT_FALSE(p.has_step());
  ASSERT_EQ(p.episode_info_size(), 1);
  EXPECT_EQ(p.episode_info(0).episode_id(), *m.episode_id());
  EXPECT_EQ(p.episode_info(0).seed(), 7);
  EXPECT_EQ(p.history_size(), 0);
  EXPECT_TRUE(m.route_resolved());
  EXPECT_FALSE(m.history_enabled());
}

TEST_F(RemoteModelTest, ThreeFrameChunkServesThreeCallsFromOneRequest) {
  // Predict 1 answers 1, 2, 3, which serve the first three calls. The fourth call finds the chunk
  // used up and sends predict 2, whose chunk 2, 3, 4 starts with 2.
  install(server, {.chunk = [](int n) {
                     return std::vector{action_frame(n), action_frame(n + 1), action_frame(n + 2)};
                   }});
  auto m = connected();
  m.reset(std::nullopt);
  std::vector<std::int64_t> got;
  for (int i = 0; i < 4; ++i) {
    auto a = predict(m, i);
    ASSERT_TRUE(a) << to_string(a.error());
    got.push_back(discrete_of(*a));
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 2}));
  EXPECT_EQ(server.request_ids(),
            (std::vector<std::string>{m.env_id() + ":resolve_adapter", m.env_id() + ":predict:1",
                                      m.env_id() + ":predict:2"}));
  // The step counts calls that were served, so it is 4 after only two predict requests.
  EXPECT_EQ(m.predict_step(), 4);
  EXPECT_EQ(server.requests()[1].predict().episode_info(0).has_seed(), false);
}

TEST_F(RemoteModelTest, TwoResetsReportTheFirstEpisodeBeforeThePredict) {
  install(server, {});
  auto m = connected();
  m.reset(1);
  const std::string first = *m.episode_id();
  // A reset sends nothing by itself. It queues the id of the episode it ends, and the next predict
  // reports the queue before it asks for an action, even though no predict was made in that first
  // episode.
  m.reset(2);
  EXPECT_EQ(m.pending_episode_ends(), std::vector<std::string>{first});
  ASSERT_TRUE(predict(m, 0));
  // The route is resolved first, then the ended episode is reported, then the action is requested.
  // The last two draw from one counter, so the predict is number 2.
  EXPECT_EQ(server.request_ids(),
            (std::vector<std::string>{m.env_id() + ":resolve_adapter", m.env_id() + ":reset_adapter:1",
                                      m.env_id() + ":predict:2"}));
  auto requests = server.requests();
  const auto& reset = requests[1].reset_adapter();
  EXPECT_EQ(std::vector<std::string>(reset.episode_ids().begin(), reset.episode_ids().end()),
            std::vector<std::string>{first});
  EXPECT_TRUE(m.pending_episode_ends().empty());
  EXPECT_EQ(requests[2].predict().episode_info(0).seed(), 2);
}

TEST_F(RemoteModelTest, HistoryRouteSendsReplayedObservationsWithTheNextRequest) {
  install(server, {.history = true, .chunk = [](int n) {
                     return std::vector{action_frame(n), action_frame(n), action_frame(n)};
                   }});
  auto m = connected();
  m.reset(5);
  // The calls observe 100 to 103. Call 0 sends a request and gets three frames; calls 1 and 2 are
  // answered from them, so their observations 101 and 102 are kept as history; call 3 sends the
  // second request.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(predict(m, 100 + i));
  EXPECT_TRUE(m.history_enabled());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].predict().step(), 0);
  EXPECT_EQ(requests[1].predict().history_size(), 0);
  const auto& second = requests[2].predict();
  // The step is the call number within the episode: the request carries step 3, and its two rows
  // carry steps 1 and 2. Observations that were sent themselves, such as 100, are not repeated as
  // rows.
  EXPECT_EQ(second.step(), 3);
  ASSERT_EQ(second.history_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& row = second.history(i);
    EXPECT_EQ(row.step(), i + 1);
    ASSERT_EQ(row.episode_info_size(), 1);
    EXPECT_EQ(row.episode_info(0).episode_id(), *m.episode_id());
    EXPECT_EQ(row.episode_info(0).seed(), 5);
    auto obs = korvex_grpc::wire::decode_batched_partial_values(&row.observation(), value_fixtures::discrete_spec(1000), 1);
    ASSERT_TRUE(obs);
    EXPECT_EQ(discrete_of(obs->front()), 101 + i);
  }
  // Rows are dropped once they have been sent, so the next request does not carry them again.
  EXPECT_EQ(m.history_len(), 0u);
}

TEST_F(RemoteModelTest, ResetInTheMiddleOfAChunkDropsItsFrames) {
  install(server, {.chunk = [](int n) { return std::vector{action_frame(n), action_frame(9)}; }});
  auto m = connected();
  m.reset(std::nullopt);
  ASSERT_TRUE(predict(m, 0));
  EXPECT_EQ(m.replay_len(), 1u);
  // The frame with action 9 was chosen for the old episode and must not be played in the new one.
  m.reset(std::nullopt);
  EXPECT_EQ(m.replay_len(), 0u);
  auto a = predict(m, 0);
  ASSERT_TRUE(a);
  // The server has seen two predicts, so its action is 2, but the request id ends in 3 because
  // reporting the ended episode took number 2.
  EXPECT_EQ(discrete_of(*a), 2);
  EXPECT_EQ(server.requests().back().request_id(), m.env_id() + ":predict:3");
}

TEST_F(RemoteModelTest, ChunkWithABadFrameFailsWholeAndServesNoneOfIt) {
  install(server, {.chunk = [](int n) {
                     if (n == 1) return std::vector{action_frame(4), bad_frame(), action_frame(6)};
                     return std::vector{action_frame(7)};
                   }});
  auto m = connected();
  m.reset(std::nullopt);
  // Frame 0 is good and only frame 1 is bad, yet the call fails: all frames are decoded before any
  // is served. Nothing is left to replay, so the next call cannot pick up frame 2 of a broken
  // chunk.
  auto failed = predict(m, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Internal);
  EXPECT_EQ(m.replay_len(), 0u);
  auto next = predict(m, 1);
  ASSERT_TRUE(next) << to_string(next.error());
  EXPECT_EQ(discrete_of(*next), 7);  // a new request, not frame 1 of the bad chunk
  // The failed request keeps its number, so the new one is predict 2.
  EXPECT_EQ(server.requests().back().request_id(), m.env_id() + ":predict:2");
}

TEST_F(RemoteModelTest, EmptyChunkAndWrongLaneCountFail) {
  install(server, {.chunk = [](int n) {
                     if (n == 1) return std::vector<korvex::spaces::v1::SpaceValue>{};
                     // The second answer has one frame with two rows. Each Discrete value takes 8
                     // bytes, so the frame has 16 where a single lane needs 8.
                     std::vector<ks::SpaceValue> two{ks::SpaceValue::discrete(1), ks::SpaceValue::discrete(2)};
                     return std::vector{*korvex_grpc::wire::encode_batched_partial_values(
                         std::span<const ks::SpaceValue>(two), value_fixtures::discrete_spec(10))};
                   }});
  auto m = connected();
  m.reset(std::nullopt);
  auto empty = predict(m, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::internal("predict returned no actions for a single-env route"));
  auto two = predict(m, 0);
  ASSERT_FALSE(two);
  EXPECT_EQ(to_string(two.error()), "internal error: length mismatch: slab: got 16 bytes, expected 1 lanes * 8");
}

TEST_F(RemoteModelTest, CloseReleasesOnlyAResolvedRoute) {
  install(server, {});
  auto m = connected();
  m.reset(std::nullopt);
  // Nothing was resolved, so there is nothing to release and close sends no request. It also
  // leaves the episode open, so the predict below works without another reset.
  ASSERT_TRUE(runner.run([&]() { return m.close(); }));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(m.episode_id().has_value());

  ASSERT_TRUE(predict(m, 0));
  const std::string episode = *m.episode_id();
  auto closed = runner.run([&]() { return m.close(); });
  ASSERT_TRUE(closed) << to_string(closed.error());
  // With a resolved route, close reports the open episode before it releases the route. The report
  // takes the next number, 2, while the release has a fixed id like the resolve.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"resolve_adapter", "predict", "reset_adapter", "release_adapter"}));
  auto requests = server.requests();
  EXPECT_EQ(requests[2].request_id(), m.env_id() + ":reset_adapter:2");
  EXPECT_EQ(requests[2].reset_adapter().episode_ids(0), episode);
  EXPECT_EQ(requests[3].request_id(), m.env_id() + ":release_adapter");
  EXPECT_EQ(requests[3].release_adapter().reason(), "remote model session complete");
  EXPECT_FALSE(m.episode_id().has_value());
  // Close ended the episode, so the model needs a reset before it can predict again.
  auto after = predict(m, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::internal("call reset() before predict()"));
}

TEST_F(RemoteModelTest, FailedResolveLeavesTheRouteUnresolvedAndEndedStreamIsAConnectionError) {
  auto resolves = std::make_shared<int>(0);
  server.set_responder([resolves](const v1::JoinRequest& r) {
    // The counter covers every request, which is enough because the route is never resolved and
    // only resolves arrive.
    if (++*resolves == 1) {
      v1::JoinResponse a;
      a.set_request_id(r.request_id());
      a.mutable_error()->set_code(v1::MODEL_ERROR_CODE_NOT_CONFIGURED);
      a.mutable_error()->set_message("no route");
      a.mutable_error()->set_is_recoverable(true);
      return ModelAction{{a}, std::nullopt};
    }
    // The stream ends with status OK but without an answer. For the call that is still waiting
    // this is a connection error, whatever the status says.
    return ModelAction{{}, grpc::Status::OK};
  });
  auto m = connected();
  m.reset(std::nullopt);
  auto first = predict(m, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error::model(error::ModelError{"no route", true}));
  EXPECT_FALSE(m.route_resolved());
  // A failed call does not advance the step, so the retry is still the first step of the episode.
  EXPECT_EQ(m.predict_step(), 0);
  // The next call resolves again; this time the model ends the stream.
  auto second = predict(m, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::connection("model join stream ended"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"resolve_adapter", "resolve_adapter"}));
}

TEST_F(RemoteModelTest, RetryOfAnAbandonedResolveMeetsTheInFlightError) {
  // An empty action neither answers nor ends the stream, so the resolve stays pending for as long
  // as the stream lives.
  server.set_responder([](const v1::JoinRequest&) { return ModelAction{}; });
  auto m = connected();
  m.reset(std::nullopt);
  auto abandoned = runner.run([&]() { return with_timeout(m.predict(ks::SpaceValue::discrete(0)), 100ms); });
  EXPECT_FALSE(abandoned.has_value());
  // Giving up on the first call does not take its id out of the pending requests. The resolve id
  // is fixed for the route, so the retry uses the same id and is refused by the client; the server
  // sees one request only.
  auto retry = predict(m, 0);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), Error::internal("decode error: request_id \"" + m.env_id() +
                                           ":resolve_adapter\" is already in flight on this stream"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RemoteModelTest, EndpointNotListeningIsAConnectionError) {
  // The address is read while the server still runs, and then nothing listens there. Only the kind
  // is checked, since the message depends on the platform.
  std::string address = server.address();
  server.stop();
  auto m = connect(lane_contract(), address);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), Error::Kind::Connection) << to_string(m.error());
}

}  // namespace
}  // namespace korvex::model
