/*
 * Checks the conversions between the protobuf messages and the model runtime's own types: predict
 * requests on the way in, and actions, replay frames and errors on the way out. Small helpers
 * build a request from episode ids and one-dimensional float tensors, and the tests feed these to
 * the conversion functions without any server. Many expectations compare the whole error text, so
 * rewording a message or reordering the checks fails here.
 */
#include "korvex_runtime/model/wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvex_base/duration.hpp"

namespace {

using namespace korvex_runtime::model;
namespace ks = korvex_spaces;

// Leaves the session id unset, which the conversion accepts. An empty id still adds an episode
// row, while an empty list adds no rows at all.
model_pb::PredictRequest request(std::vector<std::string> ids, std::string request_id = "r1") {
  model_pb::PredictRequest r;
  r.mutable_context()->set_env_id("env-0");
  r.mutable_context()->set_request_id(std::move(request_id));
  for (auto& id : ids) r.add_episode_info()->set_episode_id(std::move(id));
  return r;
}

// Folds success and failure into one string, so a table row needs a single expected value.
std::string outcome(model_pb::PredictRequest r) {
  auto converted = model_observation_from_endpoint_request(std::move(r));
  return converted ? "ok" : korvex::error::to_string(converted.error());
}

TEST(PredictRequestConversion, ChecksIdsAndEpisodeRowsInOrder) {
  model_pb::PredictRequest no_context;
  model_pb::PredictRequest no_env = request({"a"});
  // Clearing the field keeps the context message present, so this request gets past the context
  // check and fails on the env id.
  no_env.mutable_context()->clear_env_id();
  struct Case {
    const char* name;
    model_pb::PredictRequest request;
    std::string want;
  };
  // Some rows break several rules to fix which check wins: the first lacks everything yet reports
  // only the context, and {"", "b", "b"} reports the empty id at index 0 rather than the
  // duplicate.
  const Case cases[] = {
      {"no context", no_context, "internal error: model request missing adapter context"},
      {"no env id", no_env, "internal error: model env_id is empty"},
      {"no request id", request({"a"}, ""), "internal error: model request_id is empty"},
      {"no episodes", request({}), "internal error: model predict must include at least one episode_id"},
      {"duplicate", request({"a", "a"}), "internal error: model predict has duplicate episode_id \"a\""},
      {"empty before duplicate", request({"", "b", "b"}),
       "internal error: model predict episode_info[0].episode_id is empty"},
      {"duplicate quoted with escapes", request({"x\"y", "x\"y"}),
       "internal error: model predict has duplicate episode_id \"x\\\"y\""},
      {"empty session is fine", request({"a"}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.want) << c.name;
}

TEST(PredictRequestConversion, CarriesRowsHistoryAndStepWithoutAContract) {
  auto r = request({"a", "b"});
  // Only row 1 gets a seed, so row 0 must come out with no seed rather than with 0.
  r.mutable_episode_info(1)->set_seed(-5);
  r.set_step(9);
  // This history row has no observation; it must convert to a row whose observation is absent
  // instead of failing.
  auto* row = r.add_history();
  row->set_step(8);
  row->add_episode_info()->set_episode_id("a");
  r.mutable_observation()->add_leaves("slab");
  auto obs = model_observation_from_endpoint_request(std::move(r));
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->lanes, 2u);
  // The conversion has no contract to attach, so the raw observation is carried as it is and only
  // decoding it, checked last, reports an error.
  EXPECT_EQ(obs->contract, nullptr);
  EXPECT_EQ(obs->step, 9);
  EXPECT_EQ(obs->context.episodes[1].seed, -5);
  EXPECT_FALSE(obs->context.episodes[0].seed);
  ASSERT_EQ(obs->history.size(), 1u);
  EXPECT_FALSE(obs->history[0].observation);
  EXPECT_EQ(obs->history[0].step, 8);
  ASSERT_TRUE(obs->observation);
  EXPECT_EQ((*obs->observation)->leaves(0), "slab");
  EXPECT_EQ(korvex::error::to_string(obs->decoded_lanes().error()),
            "model error: observation missing env contract; cannot decode");
}

ks::SpaceSpec box2() {
  return ks::SpaceSpec({2}, ks::DType::Float32, ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Uniform{-1, 1})});
}

// Copies the raw float bytes and derives the shape from the count: three values give shape {3},
// which does not fit box2.
ks::SpaceValue floats(std::vector<float> xs) {
  std::vector<std::uint8_t> bytes(xs.size() * 4);
  std::memcpy(bytes.data(), xs.data(), bytes.size());
  auto n = static_cast<std::int64_t>(xs.size());
  return ks::SpaceValue::tensor(*ks::Tensor::from_vec(std::move(bytes), {n}, ks::DType::Float32));
}

TEST(ActionConformance, OutOfBoundsPassesWrongShapeNamesTheLane) {
  // 5 and -5 lie outside the bounds of -1 to 1 but still pass, because this check does not enforce
  // bounds.
  EXPECT_TRUE(check_actions_conform(box2(), {floats({5, -5})}));
  auto bad = check_actions_conform(box2(), {floats({0, 0}), floats({0, 0, 0})});
  ASSERT_FALSE(bad);
  // rfind with position 0 is a starts-with test; the detail after the prefix is left open.
  EXPECT_EQ(korvex::error::to_string(bad.error()).rfind(
                "model error: model action for lane 1 does not match the action space: ", 0),
            0u)
      << korvex::error::to_string(bad.error());
}

TEST(ReplayFrames, EncodeEveryFrameOrFailOnTheFirstShortOne) {
  // No frames is a success with an empty result, not an error.
  EXPECT_TRUE(encode_replay_frames({}, 2, box2())->empty());
  auto ok = encode_replay_frames({{floats({0, 0}), floats({1, 1})}}, 2, box2());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  // The first frame is complete and the second has 1 action for 2 lanes, so the whole call fails
  // instead of returning the good frame.
  auto short_frame = encode_replay_frames({{floats({0, 0}), floats({1, 1})}, {floats({0, 0})}}, 2, box2());
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(korvex::error::to_string(short_frame.error()),
            "model error: chunk replay frame produced 1 actions for 2 lanes");
}

TEST(ModelErrorReplies, CodesMessagesAndRecoverability) {
  auto invalid = model_error("resolve_adapter env_id is empty");
  EXPECT_EQ(invalid.code(), model_pb::MODEL_ERROR_CODE_INVALID_REQUEST);
  EXPECT_FALSE(invalid.is_recoverable());
  EXPECT_EQ(invalid.debug_info(), "");

  auto timeout = model_error_from_error(Error::timeout(korvex_base::Duration::from_secs(5)));
  EXPECT_EQ(timeout.code(), model_pb::MODEL_ERROR_CODE_INTERNAL);
  EXPECT_FALSE(timeout.is_recoverable());
  EXPECT_EQ(timeout.message().rfind("timeout after ", 0), 0u);

  auto recoverable = model_error_from_error(Error::model({"busy", true}));
  EXPECT_EQ(recoverable.message(), "model error: busy");
  EXPECT_TRUE(recoverable.is_recoverable());
  // The source error is marked recoverable too, but the flag is not carried over from an
  // environment error as it is from a model error.
  auto env = model_error_from_error(Error::environment({korvex::error::ErrorCode::Busy, "e", true}));
  EXPECT_FALSE(env.is_recoverable());
}

TEST(PredictResponse, EchoesTheRouteIdentityAndMovesTheFrames) {
  ModelAction action;
  action.context = {"s", "env-0", "r1", {{"a", 1}}};
  action.actions.emplace_back().add_leaves("x");
  auto response = model_action_to_endpoint_response(std::move(action));
  EXPECT_EQ(response.context().session_id(), "s");
  EXPECT_EQ(response.context().env_id(), "env-0");
  EXPECT_EQ(response.context().request_id(), "r1");
  ASSERT_EQ(response.actions_size(), 1);
  EXPECT_EQ(response.actions(0).leaves(0), "x");
}

}  // namespace
