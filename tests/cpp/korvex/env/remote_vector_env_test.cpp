// The remote vector environment against a scripted endpoint: what each
// operation sends, how it reads the replies, and how the lanes' episode ids
// move (and hold when a call is abandoned).
#include "korvex/env/remote_vector_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/env/fake_env_server.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_spaces/value_fixtures.hpp"

namespace korvex::env {
namespace {

namespace v1 = korvex::env::v1;
namespace ks = korvex_spaces;
using namespace std::chrono_literals;
using korvex_test::AsyncRunner;
using korvex_test::FakeEnvServer;
using korvex_test::with_timeout;

constexpr std::uint32_t kLanes = 4;

// Observations may go up to 999 and actions up to 9, which leaves room for the values the scripted
// replies and the actions helper use.
ks::EnvContract lane_contract(std::uint32_t lanes, ks::AutoresetMode mode) {
  ks::EnvContract c;
  c.id = "Remote-v0";
  c.observation_space = value_fixtures::discrete_spec(1000);
  c.action_space = value_fixtures::discrete_spec(10);
  c.num_envs = lanes;
  c.autoreset_mode = mode;
  return c;
}

v1::HandshakeResponse handshake_for(const ks::EnvContract& contract) {
  // Starts from a handshake the client accepts and swaps in only the contract, so a test that
  // fails to connect does so because of the contract.
  auto r = korvex_test::compatible_handshake();
  *r.mutable_env_contract() = korvex_grpc::wire::env_contract_to_proto(contract);
  return r;
}

// The batch of Discrete observations as the endpoint would send it.
korvex::spaces::v1::SpaceValue observations(const std::vector<std::int64_t>& values) {
  std::vector<ks::SpaceValue> vs;
  for (auto v : values) vs.push_back(ks::SpaceValue::discrete(v));
  // The batch is encoded with the same discrete_spec(1000) that lane_contract announces; the
  // client decodes by the contract, so the two have to stay in step.
  return *korvex_grpc::wire::encode_batched_partial_values(std::span<const ks::SpaceValue>(vs),
                                                           value_fixtures::discrete_spec(1000));
}

std::vector<std::int64_t> discrete_values(const std::vector<ks::SpaceValue>& values) {
  std::vector<std::int64_t> out;
  // The dereference assumes a Discrete value, which holds for every observation the scripted
  // endpoint sends.
  for (const auto& v : values) out.push_back(*v.as_discrete());
  return out;
}

// Action i goes to lane i. A count other than the lane count is used on purpose to provoke the
// refusal in step.
std::vector<ks::SpaceValue> actions(std::size_t n) {
  std::vector<ks::SpaceValue> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(ks::SpaceValue::discrete(static_cast<std::int64_t>(i)));
  return out;
}

// A well-formed step reply for every lane, lane i observing 10 + i.
v1::JoinResponse step_reply(const v1::JoinRequest& req, std::uint32_t lanes = kLanes) {
  v1::JoinResponse r;
  // Replies are matched to waiting calls by request id, so a scripted reply has to repeat the id
  // of its request.
  r.set_request_id(req.request_id());
  auto* s = r.mutable_step();
  std::vector<std::int64_t> obs;
  for (std::uint32_t i = 0; i < lanes; ++i) obs.push_back(10 + i);
  *s->mutable_observation() = observations(obs);
  // Half steps are exact in binary floating point, so the tests can compare the rewards 0, 0.5, 1
  // and 1.5 for equality.
  for (std::uint32_t i = 0; i < lanes; ++i) s->add_rewards(0.5 * i);
  // A mask holds one byte per lane, zero meaning false. The count constructor is needed because a
  // literal of zero bytes would give an empty string.
  s->set_terminated_mask(std::string(lanes, '\0'));
  s->set_truncated_mask(std::string(lanes, '\0'));
  return r;
}

v1::JoinResponse reset_reply(const v1::JoinRequest& req, std::size_t count) {
  v1::JoinResponse r;
  r.set_request_id(req.request_id());
  std::vector<std::int64_t> obs;
  // Values are numbered by position in the reply and not by lane: a reset of lanes {3, 1} answers
  // 100 for lane 3 and 101 for lane 1.
  for (std::size_t i = 0; i < count; ++i) obs.push_back(static_cast<std::int64_t>(100 + i));
  *r.mutable_reset()->mutable_observation() = observations(obs);
  return r;
}

std::string text(const error::Error& e) { return error::to_string(e); }
template <typename T>
std::string text(const Result<T>& r) {
  return r ? std::string("<ok>") : error::to_string(r.error());
}

// Fixture around a scripted endpoint. Requests go to the test's own responder when one is set and
// to default replies otherwise; the endpoint records what arrives, and sent reads it back by kind.
class RemoteVectorEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(lane_contract(kLanes, ks::AutoresetMode::NEXT_STEP)); }

  // The contract is picked up at the handshake, so a test that calls this again has to connect
  // again to see the change. A responder set through respond stays in force.
  void serve(const ks::EnvContract& contract) {
    server.set_handshake(handshake_for(contract));
    server.set_responder([this](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
      // The server calls this from its own threads while the test may be swapping the responder,
      // so both sides take the lock.
      std::lock_guard l(mu);
      // A custom responder replaces the defaults entirely. A test that sets one and also resets
      // has to answer the reset itself.
      if (responder) return responder(req);
      if (req.has_reset()) {
        // A partial reset is answered with one observation per listed lane, a full one, which
        // lists none, with kLanes.
        return reset_reply(req, req.reset().env_indices_size() ? req.reset().env_indices_size() : kLanes);
      }
      if (req.has_step()) return step_reply(req);
      return korvex_test::echo_answer(req);
    });
  }
  // May be called in the middle of a test; requests that arrive afterwards get the new replies on
  // the same connection.
  void respond(FakeEnvServer::Responder r) {
    std::lock_guard l(mu);
    responder = std::move(r);
  }

  address::ConnectAddress address() { return *address::ConnectAddress::parse(server.tcp_address()); }

  RemoteVectorEnv connect() {
    // The handshake happens inside connect_to, so serve or set_handshake must come before this
    // call.
    auto env = rt.run([&]() { return RemoteVectorEnv::connect_to(address()); });
    if (!env) throw std::runtime_error(text(env.error()));
    return std::move(*env);
  }

  Result<types::StepResult> step(RemoteVectorEnv& env, std::int64_t timeout_ms = 0) {
    return rt.run([&]() { return env.step(types::StepRequest{actions(kLanes), timeout_ms}); });
  }

  // Keeps the order of the server's record, so index 0 is the first request of that kind the
  // endpoint received.
  std::vector<v1::JoinRequest> sent(v1::JoinRequest::KindCase kind) {
    std::vector<v1::JoinRequest> out;
    for (auto& r : server.requests())
      if (r.kind_case() == kind) out.push_back(r);
    return out;
  }

  // The runtime and the responder outlive the server: calls the server ends
  // complete into the runtime, and requests still arriving reach the responder.
  AsyncRunner rt{3};
  // Guards responder, which the test thread writes and the server's threads read.
  std::mutex mu;
  FakeEnvServer::Responder responder;
  FakeEnvServer server;
};

// --- connect ------------------------------------------------------------------------

TEST_F(RemoteVectorEnvTest, ConnectKeepsContractAndStartsWithEmptyIdsAndNoStream) {
  auto env = connect();
  EXPECT_EQ(env.num_envs(), kLanes);
  // Ids are minted by resets, so before the first one there is an empty string for each lane.
  EXPECT_EQ(env.episode_ids(), std::vector<std::string>(kLanes, ""));
  EXPECT_EQ(env.contract(), lane_contract(kLanes, ks::AutoresetMode::NEXT_STEP));
  EXPECT_EQ(*env.observation_space(), *env.contract().observation_space);
  EXPECT_EQ(*env.action_space(), *env.contract().action_space);
  EXPECT_EQ(env.client().state(), korvex_grpc::env::ClientState::Ready);
  // Connecting performs only the handshake; the Join stream is opened by the first operation that
  // needs it.
  EXPECT_EQ(server.join_calls(), 0);
  EXPECT_EQ(server.tokens(), std::vector<std::string>{"<none>"});

  auto other = connect();
  // env_id tells two connections to the same endpoint apart, while the contract's id names the
  // kind of environment and is equal for both.
  EXPECT_NE(env.env_id(), other.env_id());
  EXPECT_FALSE(env.env_id().empty());
  EXPECT_EQ(env.contract().id, other.contract().id);
}

TEST_F(RemoteVectorEnvTest, EndpointAnnouncingNoLanesGetsOneLane) {
  serve(lane_contract(0, ks::AutoresetMode::NEXT_STEP));
  auto env = connect();
  // A count of 0 is read as a single lane, so num_envs gives 1 while the contract keeps the 0 it
  // was sent.
  EXPECT_EQ(env.num_envs(), 1u);
  EXPECT_EQ(env.episode_ids().size(), 1u);
  EXPECT_EQ(env.contract().num_envs, 0u);
}

TEST_F(RemoteVectorEnvTest, ConnectFailuresAreConverted) {
  auto bad_spaces = korvex_test::compatible_handshake();  // spaces without a kind do not convert
  server.set_handshake(bad_spaces);
  auto r = rt.run([&]() { return RemoteVectorEnv::connect_to(address()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Internal);
  EXPECT_TRUE(text(r.error()).starts_with("internal error: invalid spaces spec from remote env: ")) << text(r.error());

  auto incompatible = handshake_for(lane_contract(kLanes, ks::AutoresetMode::NEXT_STEP));
  // The handshake call itself succeeds here; the refusal sits in the reply's body, and its message
  // becomes part of the error text.
  incompatible.mutable_base()->set_compatible(false);
  incompatible.mutable_base()->set_error_message("nope");
  server.set_handshake(incompatible);
  r = rt.run([&]() { return RemoteVectorEnv::connect_to(address()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Internal);
  EXPECT_EQ(text(r.error()), "internal error: handshake failed: nope");

  // The token ends in the control byte 0x01, which makes it unusable; the error is of the Address
  // kind and not a handshake failure.
  auto token = rt.run([&]() { return RemoteVectorEnv::connect_to_with_token(address(), "bad\x01"); });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), error::Error::Kind::Address);
  EXPECT_EQ(token.error().message(), "invalid token");
}

TEST(RemoteVectorEnvContract, BothSpacesAreRequiredObservationFirst) {
  ks::EnvContract c;
  // With both spaces missing the observation space is the one reported, which fixes the order of
  // the checks.
  EXPECT_EQ(text(validate_env_contract(c)), "internal error: remote env contract missing observation_space");
  c.observation_space = value_fixtures::discrete_spec(2);
  EXPECT_EQ(text(validate_env_contract(c)), "internal error: remote env contract missing action_space");
  c.action_space = value_fixtures::discrete_spec(2);
  EXPECT_TRUE(validate_env_contract(c));
}

// --- step ---------------------------------------------------------------------------

TEST_F(RemoteVectorEnvTest, FirstStepSendsEmptyIdsAndDecodesEveryLane) {
  auto env = connect();
  // Stepping without a reset is allowed: four ids still travel, one per lane, only they are empty.
  auto r = step(env);
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(discrete_values(r->observations), (std::vector<std::int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(r->rewards, (std::vector<double>{0, 0.5, 1.0, 1.5}));
  EXPECT_EQ(r->terminated, std::vector<bool>(kLanes, false));
  EXPECT_EQ(r->episode_ids, std::vector<std::string>(kLanes, ""));
  auto steps = sent(v1::JoinRequest::kStep);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step().episode_ids_size(), 4);
  for (const auto& id : steps[0].step().episode_ids()) EXPECT_EQ(id, "");
  // An empty lane list stands for the whole environment, as a step does not address single lanes.
  EXPECT_EQ(steps[0].step().env_indices_size(), 0);
}

TEST_F(RemoteVectorEnvTest, WrongActionCountIsRefusedBeforeAnythingElse) {
  auto env = connect();
  env.detach();  // even a closed record reports the count first
  // Two things are wrong with this call, three actions for four lanes and a detached record.
  // Reporting the count shows that it is checked before the connection is looked at.
  auto r = rt.run([&]() { return env.step(types::StepRequest{actions(3), 0}); });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().environment(), nullptr);
  EXPECT_EQ(r.error().environment()->code, error::ErrorCode::InvalidAction);
  EXPECT_TRUE(r.error().environment()->is_recoverable);
  EXPECT_EQ(r.error().environment()->message, "expected 4 actions, got 3");
  EXPECT_EQ(server.join_calls(), 0);
}

TEST_F(RemoteVectorEnvTest, NegativeTimeoutsTravelAsZero) {
  auto env = connect();
  // Negative timeouts are raised to 0 before they are put on the wire, for reset, step and render
  // alike; a positive one such as 250 passes unchanged.
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{{}, {}, {}, -5}); }));
  ASSERT_TRUE(step(env, -1));
  ASSERT_TRUE(step(env, 250));
  ASSERT_TRUE(rt.run([&]() { return env.render(std::nullopt, -3); }));
  EXPECT_EQ(sent(v1::JoinRequest::kReset)[0].reset().timeout_ms(), 0u);
  EXPECT_EQ(sent(v1::JoinRequest::kStep)[0].step().timeout_ms(), 0u);
  EXPECT_EQ(sent(v1::JoinRequest::kStep)[1].step().timeout_ms(), 250u);
  EXPECT_EQ(sent(v1::JoinRequest::kRender)[0].render().timeout_ms(), 0u);
}

TEST_F(RemoteVectorEnvTest, MaskBytesOtherThanZeroReadAsTrue) {
  respond([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    auto r = step_reply(req);
    // The explicit length 4 is required, since the string would otherwise end at the first zero
    // byte. Bytes 02 and ff both read as true, so lanes 1 and 3 count as terminated.
    r.mutable_step()->set_terminated_mask(std::string("\x00\x02\x00\xff", 4));
    r.mutable_step()->set_truncated_mask(std::string("\x01\x00\x00\x00", 4));
    return r;
  });
  auto env = connect();
  auto r = step(env);
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(r->terminated, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(r->truncated, (std::vector<bool>{true, false, false, false}));
}

TEST_F(RemoteVectorEnvTest, ShortRepliesNameTheFirstShortList) {
  // Each case damages a well-formed reply in its own way and names the error expected for it.
  struct Case {
    std::string name;
    std::function<void(v1::StepResponse&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no observation", [](auto& s) { s.clear_observation(); }, "env returned 0 observations for 4 envs"},
      {"short terminated, short rewards",
       [](auto& s) {
         // Two lists are short here and only the terminated mask is named, so it is checked ahead
         // of the rewards.
         s.set_terminated_mask(std::string(3, '\0'));
         s.mutable_rewards()->RemoveLast();
       },
       "env returned 3 terminated values for 4 envs"},
      {"short truncated", [](auto& s) { s.set_truncated_mask(""); }, "env returned 0 truncated values for 4 envs"},
      {"long rewards", [](auto& s) { s.add_rewards(9); }, "env returned 5 rewards values for 4 envs"},
  };
  // The cases share one connection, so each one also shows that the refusal before it left the
  // stream usable.
  auto env = connect();
  for (const auto& c : cases) {
    respond([edit = c.edit](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
      auto r = step_reply(req);
      edit(*r.mutable_step());
      // Under NEXT_STEP this completion would renew lane 1's id. It is present so that renewing
      // before the reply has been checked would be noticed.
      r.mutable_step()->add_completed_episodes()->set_env_index(1);
      return r;
    });
    auto r = step(env);
    ASSERT_FALSE(r) << c.name;
    ASSERT_NE(r.error().environment(), nullptr) << c.name;
    EXPECT_EQ(r.error().environment()->code, error::ErrorCode::Internal);
    // Unlike a wrong action count, a malformed reply is not something the caller can mend, so it
    // is marked as not recoverable.
    EXPECT_FALSE(r.error().environment()->is_recoverable);
    EXPECT_EQ(r.error().environment()->message, c.message) << c.name;
    // A refused reply renews no id.
    EXPECT_EQ(env.episode_ids(), std::vector<std::string>(kLanes, "")) << c.name;
  }
}

TEST_F(RemoteVectorEnvTest, NextStepRenewsOnlyTheLanesWhoseEpisodesCompleted) {
  // The counter is shared because the responder is stored as a copyable function, and atomic
  // because the server's threads run it.
  auto n = std::make_shared<std::atomic<int>>(0);
  respond([n](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    if (req.has_reset()) return reset_reply(req, kLanes);
    auto r = step_reply(req);
    // Only the first step reports completed episodes, so the second shows what the client sends
    // after a renewal.
    if ((*n)++ == 0) {
      r.mutable_step()->add_completed_episodes()->set_env_index(2);
      r.mutable_step()->add_completed_episodes()->set_env_index(9);  // beyond the lanes: ignored
    }
    return r;
  });
  auto env = connect();
  auto reset = rt.run([&]() { return env.reset(types::ResetRequest{}); });
  ASSERT_TRUE(reset) << text(reset);
  const auto before = env.episode_ids();

  auto first = step(env);
  ASSERT_TRUE(first) << text(first);
  // The result carries the ids the step ran under; the renewed id is visible through episode_ids()
  // only.
  EXPECT_EQ(first->episode_ids, before);
  // The entry for lane 9 is still handed to the caller; it is ignored only when ids are renewed.
  ASSERT_EQ(first->completed_episodes.size(), 2u);
  EXPECT_EQ(first->completed_episodes[0].env_index, 2);
  auto after = env.episode_ids();
  for (std::size_t lane : {0u, 1u, 3u}) EXPECT_EQ(after[lane], before[lane]);
  EXPECT_NE(after[2], before[2]);
  EXPECT_FALSE(after[2].empty());

  ASSERT_TRUE(step(env));
  auto steps = sent(v1::JoinRequest::kStep);
  ASSERT_EQ(steps.size(), 2u);
  // The renewed id reaches the endpoint with the following step, so that is how the endpoint
  // learns the name of the new episode.
  EXPECT_EQ(steps[1].step().episode_ids(2), after[2]);
  EXPECT_EQ(steps[0].step().episode_ids(2), before[2]);
}

TEST_F(RemoteVectorEnvTest, OtherAutoresetModesRenewNoId) {
  for (auto mode : {ks::AutoresetMode::SAME_STEP, ks::AutoresetMode::DISABLED, ks::AutoresetMode::UNSPECIFIED}) {
    serve(lane_contract(kLanes, mode));
    respond([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
      auto r = step_reply(req);
      // Every lane reports a completed episode, so a renewal in one of these modes would replace
      // at least one of the empty ids.
      for (int lane = 0; lane < 4; ++lane) r.mutable_step()->add_completed_episodes()->set_env_index(lane);
      return r;
    });
    auto env = connect();
    ASSERT_TRUE(step(env));
    EXPECT_EQ(env.episode_ids(), std::vector<std::string>(kLanes, "")) << ks::debug_name(mode);
  }
}

TEST_F(RemoteVectorEnvTest, AbandonedStepChangesNoId) {
  auto n = std::make_shared<std::atomic<int>>(0);
  respond([n](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    if (req.has_reset()) return reset_reply(req, kLanes);
    if ((*n)++ == 0) return std::nullopt;  // answered too late
    return step_reply(req);
  });
  auto env = connect();
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{}); }));
  const auto ids = env.episode_ids();
  // The first step gets no answer, so this wait runs out after 150 ms with the request still open
  // at the endpoint.
  auto abandoned = rt.run([&]() { return with_timeout(env.step(types::StepRequest{actions(kLanes), 0}), 150ms); });
  EXPECT_FALSE(abandoned);
  // The late answer completes lane 0's episode; nobody waits for it any more.
  auto late = step_reply(server.requests().back());
  late.mutable_step()->add_completed_episodes()->set_env_index(0);
  ASSERT_TRUE(server.answer(late));
  auto next = step(env);
  ASSERT_TRUE(next) << text(next);
  // Renewal happens only when a caller reads the reply. Lane 0's completion came with an answer
  // nobody read, so its id holds.
  EXPECT_EQ(next->episode_ids, ids);
  EXPECT_EQ(env.episode_ids(), ids);
}

// --- reset --------------------------------------------------------------------------

TEST_F(RemoteVectorEnvTest, FullResetMintsAndSendsOneIdPerLane) {
  auto env = connect();
  types::ResetRequest req;
  req.seeds = {1, 2, 3, 4};
  req.options = ks::MetaMap{{"mode", ks::MetaValue::text("hard")}};
  auto r = rt.run([&]() { return env.reset(req); });
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(discrete_values(r->observations), (std::vector<std::int64_t>{100, 101, 102, 103}));
  // The result, the environment and the request all have to show the same ids: they are minted by
  // the client, and the endpoint only receives them.
  EXPECT_EQ(r->episode_ids, env.episode_ids());
  auto sent_reset = sent(v1::JoinRequest::kReset).at(0).reset();
  EXPECT_EQ(std::vector<std::string>(sent_reset.episode_ids().begin(), sent_reset.episode_ids().end()),
            env.episode_ids());
  EXPECT_EQ(std::vector<std::int64_t>(sent_reset.seeds().begin(), sent_reset.seeds().end()), req.seeds);
  EXPECT_TRUE(sent_reset.has_options());
  EXPECT_EQ(sent_reset.env_indices_size(), 0);
  for (const auto& id : env.episode_ids()) EXPECT_FALSE(id.empty());
  // Distinct and in minting order.
  EXPECT_TRUE(std::is_sorted(env.episode_ids().begin(), env.episode_ids().end()));
  // is_sorted also accepts equal neighbours, so the set is what proves that the ids are distinct.
  EXPECT_EQ(std::set<std::string>(env.episode_ids().begin(), env.episode_ids().end()).size(), kLanes);
}

TEST_F(RemoteVectorEnvTest, NegativeLaneRefusesTheResetBeforeAnything) {
  auto env = connect();
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{}); }));
  const auto ids = env.episode_ids();
  // Lane 1 is valid and comes first in the list, yet it must not get a new id either: the whole
  // list is checked before ids are minted.
  auto r = rt.run([&]() { return env.reset(types::ResetRequest{{}, {}, {1, -1}, 0}); });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().environment(), nullptr);
  EXPECT_EQ(r.error().environment()->code, error::ErrorCode::InvalidAction);
  EXPECT_FALSE(r.error().environment()->is_recoverable);
  EXPECT_EQ(r.error().environment()->message, "partial reset: env_index -1 must be a non-negative lane offset");
  EXPECT_EQ(env.episode_ids(), ids);
  // The one recorded reset is the earlier full one, so the refused request was not sent.
  EXPECT_EQ(sent(v1::JoinRequest::kReset).size(), 1u);
}

TEST_F(RemoteVectorEnvTest, PartialResetReadsOneObservationPerListedLane) {
  auto env = connect();
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{}); }));
  const auto ids = env.episode_ids();
  auto r = rt.run([&]() { return env.reset(types::ResetRequest{{}, {}, {3, 1}, 0}); });
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(discrete_values(r->observations), (std::vector<std::int64_t>{100, 101}));
  auto sent_reset = sent(v1::JoinRequest::kReset).at(1).reset();
  EXPECT_EQ(std::vector<std::uint32_t>(sent_reset.env_indices().begin(), sent_reset.env_indices().end()),
            (std::vector<std::uint32_t>{3, 1}));
  ASSERT_EQ(sent_reset.episode_ids_size(), 2);
  auto now = env.episode_ids();
  // Ids are sent in the order of the list, so for {3, 1} position 0 belongs to lane 3 and position
  // 1 to lane 1. The lanes left out keep their ids.
  EXPECT_EQ(now[3], sent_reset.episode_ids(0));
  EXPECT_EQ(now[1], sent_reset.episode_ids(1));
  EXPECT_EQ(now[0], ids[0]);
  EXPECT_EQ(now[2], ids[2]);
  EXPECT_EQ(r->episode_ids, now);

  // A reply carrying every lane for a two-lane reset is refused, not misread.
  respond([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> { return reset_reply(req, kLanes); });
  // The reply holds four observations where the two listed lanes call for two. Taking the first
  // two would give the caller values of other lanes.
  auto wrong = rt.run([&]() { return env.reset(types::ResetRequest{{}, {}, {0, 2}, 0}); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), error::Error::Kind::Internal) << text(wrong);
}

TEST_F(RemoteVectorEnvTest, LanesBeyondTheCountAreSentButNotStored) {
  auto env = connect();
  // Only negative lanes are refused by the client. Lane 7 of 4 gets an id that is sent along, and
  // there is no place to store it.
  auto r = rt.run([&]() { return env.reset(types::ResetRequest{{}, {}, {0, 7}, 0}); });
  ASSERT_TRUE(r) << text(r);
  auto sent_reset = sent(v1::JoinRequest::kReset).at(0).reset();
  ASSERT_EQ(sent_reset.episode_ids_size(), 2);
  EXPECT_EQ(env.episode_ids()[0], sent_reset.episode_ids(0));
  for (std::size_t lane = 1; lane < kLanes; ++lane) EXPECT_EQ(env.episode_ids()[lane], "");
}

TEST_F(RemoteVectorEnvTest, FailedOrAbandonedResetKeepsItsNewIds) {
  respond([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    v1::JoinResponse r;
    r.set_request_id(req.request_id());
    r.mutable_error()->set_code(v1::ENV_ERROR_CODE_BUSY);
    r.mutable_error()->set_message("busy");
    r.mutable_error()->set_is_recoverable(true);
    return r;
  });
  auto env = connect();
  auto failed = rt.run([&]() { return env.reset(types::ResetRequest{}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(failed), "environment error: [BUSY] busy");
  // The ids are stored before the reply is known, so a failed reset leaves the environment with
  // the ids the endpoint was sent and not with the previous ones.
  auto after_failure = env.episode_ids();
  auto first = sent(v1::JoinRequest::kReset).at(0).reset();
  EXPECT_EQ(after_failure, std::vector<std::string>(first.episode_ids().begin(), first.episode_ids().end()));

  // Returning nothing leaves the request unanswered, so only the caller's timeout ends the wait.
  respond([](const v1::JoinRequest&) -> std::optional<v1::JoinResponse> { return std::nullopt; });
  auto abandoned = rt.run([&]() { return with_timeout(env.reset(types::ResetRequest{}), 150ms); });
  EXPECT_FALSE(abandoned);
  // The abandoned call may return before the endpoint has recorded the request, so the test waits
  // for it before reading the record.
  ASSERT_TRUE(server.wait_requests(2));
  auto second = sent(v1::JoinRequest::kReset).at(1).reset();
  EXPECT_EQ(env.episode_ids(), std::vector<std::string>(second.episode_ids().begin(), second.episode_ids().end()));
  EXPECT_NE(env.episode_ids(), after_failure);
}

// --- render -------------------------------------------------------------------------

TEST_F(RemoteVectorEnvTest, RenderNamesAtMostOneLaneAndKeepsOnlyPngFrames) {
  auto n = std::make_shared<std::atomic<int>>(0);
  respond([n](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> {
    auto r = korvex_test::echo_answer(req);
    // Only the second render gets another format value. That call still succeeds, but its frame is
    // left empty.
    if ((*n)++ == 1) r.mutable_render()->set_format(static_cast<v1::RenderFormat>(7));
    return r;
  });
  auto env = connect();
  auto whole = rt.run([&]() { return env.render(std::nullopt, 0); });
  ASSERT_TRUE(whole) << text(whole);
  ASSERT_TRUE(whole->frame);
  EXPECT_EQ(std::string(whole->frame->begin(), whole->frame->end()), "png");
  auto lane = rt.run([&]() { return env.render(1u, 0); });
  ASSERT_TRUE(lane) << text(lane);
  EXPECT_FALSE(lane->frame);
  auto renders = sent(v1::JoinRequest::kRender);
  // A render without a lane sends an empty list, and one with a lane sends exactly that index.
  EXPECT_EQ(renders[0].render().env_indices_size(), 0);
  ASSERT_EQ(renders[1].render().env_indices_size(), 1);
  EXPECT_EQ(renders[1].render().env_indices(0), 1u);
  EXPECT_EQ(env.episode_ids(), std::vector<std::string>(kLanes, ""));
}

// --- close, shutdown, detach -----------------------------------------------------------------

TEST_F(RemoteVectorEnvTest, CloseWithoutStreamReturnsNothingAndClosesTheRecord) {
  auto env = connect();
  // No operation has run, so there is no stream to close: the call sends nothing, returns an empty
  // list and marks the record closed.
  auto closed = rt.run([&]() { return env.close(); });
  ASSERT_TRUE(closed) << text(closed);
  EXPECT_TRUE(closed->empty());
  EXPECT_EQ(server.join_calls(), 0);
  // Closing twice is an error and not a silent success, and a step afterwards fails with the same
  // message.
  auto again = rt.run([&]() { return env.close(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), error::Error::Kind::Connection);
  EXPECT_EQ(again.error().message(), "not connected");
  EXPECT_EQ(text(step(env)), "connection error: not connected");
}

TEST_F(RemoteVectorEnvTest, CloseReturnsTheEndpointsFinalEpisodes) {
  auto env = connect();
  // This step opens the stream, so the close below goes to the endpoint and brings back the final
  // episode from its scripted answer.
  ASSERT_TRUE(step(env));
  auto closed = rt.run([&]() { return env.close(); });
  ASSERT_TRUE(closed) << text(closed);
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0].episode_id, "final");
}

TEST_F(RemoteVectorEnvTest, CloseAnsweredWrongStillClosesTheRecord) {
  // The responder answers everything with a step, the close request included, so the close gets a
  // reply of the wrong kind.
  respond([](const v1::JoinRequest& req) -> std::optional<v1::JoinResponse> { return step_reply(req); });
  auto env = connect();
  ASSERT_TRUE(step(env));
  auto closed = rt.run([&]() { return env.close(); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), error::Error::Kind::Internal);
  // Only the beginning is compared, as the rest of the text is a dump of the reply.
  EXPECT_TRUE(closed.error().message().starts_with("unexpected message: expected CloseEnvsResponse, got Some(Step("))
      << closed.error().message();
  // The record is closed even though the call failed, so a caller cannot go on using it or repeat
  // the close.
  EXPECT_EQ(env.client().state(), korvex_grpc::env::ClientState::Closed);
}

TEST_F(RemoteVectorEnvTest, ShutdownRefusedKeepsTheRecordAndAcceptedClosesIt) {
  auto env = connect();
  v1::ShutdownResponse no;
  no.mutable_base()->set_accepted(false);
  server.set_shutdown(no);
  auto r = rt.run([&]() { return env.shutdown("done"); });
  ASSERT_TRUE(r) << text(r);
  // Two levels are told apart here: r holds a value because the endpoint answered, and the value
  // is false because it declined. The step that follows shows the connection still works.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(step(env));

  v1::ShutdownResponse yes;
  yes.mutable_base()->set_accepted(true);
  server.set_shutdown(yes);
  r = rt.run([&]() { return env.shutdown("done"); });
  ASSERT_TRUE(r) << text(r);
  // An accepted shutdown closes the record as well, so the close below finds nothing to talk to.
  EXPECT_TRUE(*r);
  EXPECT_EQ(text(rt.run([&]() { return env.close(); })), "connection error: not connected");
}

TEST_F(RemoteVectorEnvTest, ShutdownAfterDetachFailsWithoutContactingTheEndpoint) {
  auto env = connect();
  env.detach();
  // Detaching a second time has no further effect, so callers need not keep track of whether it
  // was done.
  env.detach();
  EXPECT_EQ(text(rt.run([&]() { return env.shutdown("x"); })), "connection error: not connected");
  // The endpoint's count of shutdown calls stays at 0, which shows that the error arose on the
  // client's side.
  EXPECT_EQ(server.shutdowns(), 0);
}

}  // namespace
}  // namespace korvex::env
