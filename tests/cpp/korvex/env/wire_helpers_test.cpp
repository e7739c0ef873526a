// The shared wire helpers: count checks and their texts, action decoding
// with its checks, step and reset encoding, the render lane rule, error
// conversions and the completed-episode record on and off the wire.
#include "korvex/env/wire/helpers.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/env/wire/episode_conversion.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_spaces/value_fixtures.hpp"

namespace {

namespace ks = korvex_spaces;
namespace pb = korvex::env::v1;
using namespace korvex::env::wire;
using korvex::env::types::EpisodeMetadata;
using korvex_grpc::error::EnvErrorCode;
using value_fixtures::box_spec;
using value_fixtures::discrete_spec;
using value_fixtures::f32_value;

// Both bounds belong to the box: a row of {1, 1} passes the strict check in the action tests
// below.
ks::SpaceSpec unit_box() { return box_spec({2}, ks::DType::Float32, ks::BoxBounds(ks::BoxBounds::Uniform{0.0, 1.0})); }

std::vector<ks::SpaceValue> discretes(std::vector<std::int64_t> values) {
  std::vector<ks::SpaceValue> out;
  for (auto v : values) out.push_back(ks::SpaceValue::discrete(v));
  return out;
}

// Encoding does not check bounds, so a row such as {0, 9} is packed for the unit box without
// complaint. This lets the tests leave the verdict to decode_actions.
korvex::spaces::v1::SpaceValue batch_of(const std::vector<ks::SpaceValue>& values, const ks::SpaceSpec& spec) {
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(values, spec);
  EXPECT_TRUE(encoded.has_value());
  return *encoded;
}

// Each list gets its own length, so a test can make one of them short while the rest stay right.
// The observations are all 1, which is valid in the discrete space used, so only the counts can
// fail.
korvex::env::types::StepResult step_result(std::size_t obs, std::size_t term, std::size_t trunc, std::size_t rewards) {
  korvex::env::types::StepResult r;
  for (std::size_t i = 0; i < obs; ++i) r.observations.push_back(ks::SpaceValue::discrete(1));
  r.terminated.assign(term, false);
  r.truncated.assign(trunc, false);
  r.rewards.assign(rewards, 0.0);
  return r;
}

TEST(CountChecks, NameWhatIsShortAndWhoseFaultItIs) {
  const std::vector<double> rewards = {1, 2, 3};
  auto r = validate_count<double>(rewards, 4, "rewards values");
  ASSERT_FALSE(r.has_value());
  // A short list from the environment is Internal and not recoverable, as the caller can't mend
  // it. The short action list below is the caller's own and therefore recoverable.
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::Internal, "env returned 3 rewards values for 4 envs"));
  EXPECT_FALSE(r.error().is_recoverable);

  auto a = validate_action_count(discretes({1, 2, 3}), 4);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), EnvError::make(EnvErrorCode::InvalidAction, "expected 4 actions, got 3"));
  EXPECT_TRUE(a.error().is_recoverable);

  EXPECT_TRUE(validate_count<double>(rewards, 3, "rewards values").has_value());
}

TEST(EncodeStepResponse, ReportsTheFirstShortListInCheckOrder) {
  struct Case {
    std::size_t obs, term, trunc, rewards;
    const char* message;
  };
  // Each row passes the checks before the one it aims at. The third has both truncated and rewards
  // short and must name truncated, which fixes the order as observations, terminated, truncated,
  // rewards.
  const std::vector<Case> cases = {
      {3, 4, 4, 4, "env returned 3 observations for 4 envs"},
      {4, 2, 4, 4, "env returned 2 terminated values for 4 envs"},
      {4, 4, 3, 3, "env returned 3 truncated values for 4 envs"},
      {4, 4, 4, 3, "env returned 3 rewards values for 4 envs"},
  };
  const Conformance conf(ks::ValidationPolicy::Warn);
  for (const auto& c : cases) {
    auto r = encode_step_response(conf, discrete_spec(5), step_result(c.obs, c.term, c.trunc, c.rewards), 4, {}, {});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::Internal, c.message));
  }
}

TEST(EncodeStepResponse, WritesMasksEchoesIndicesAndCarriesActionThenObservationWarnings) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  korvex::env::types::StepResult r;
  // Element 1 of the second row is 3.0, above the high bound of 1. Under Warn this adds a warning
  // but does not stop the reply.
  r.observations = {f32_value({0.5f, 0.5f}, {2}), f32_value({0.5f, 3.0f}, {2})};
  r.rewards = {1.5, -2.0};
  r.terminated = {true, false};
  r.truncated = {false, true};
  r.infos = ks::MetaMap{{"x", ks::MetaValue::integer(1)}};
  r.episode_ids = {"dropped", "dropped"};
  EpisodeMetadata done;
  done.episode_id = "ep-1";
  done.env_index = 1;
  r.completed_episodes.push_back(done);
  // Stands for what decoding the actions would have collected earlier in the same step. It has to
  // come before the observation warning in the reply.
  ConformanceWarnings warnings = {{"action", "$", "$: from the action"}};

  // The indices {2, 0} are out of order on purpose: the reply must echo them as given, because row
  // 0 belongs to lane 2 and row 1 to lane 0, and sorting would break that pairing.
  auto resp = encode_step_response(conf, unit_box(), std::move(r), 2, std::move(warnings), {2, 0});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  // Mask bytes follow the rows, not the lane numbers, so the first byte here is for lane 2. The
  // explicit length keeps the zero bytes in the expected string.
  EXPECT_EQ(resp->terminated_mask(), std::string("\x01\x00", 2));
  EXPECT_EQ(resp->truncated_mask(), std::string("\x00\x01", 2));
  EXPECT_EQ(std::vector<double>(resp->rewards().begin(), resp->rewards().end()), (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(std::vector<std::uint32_t>(resp->env_indices().begin(), resp->env_indices().end()),
            (std::vector<std::uint32_t>{2, 0}));
  ASSERT_EQ(resp->completed_episodes_size(), 1);
  EXPECT_EQ(resp->completed_episodes(0).episode_id(), "ep-1");

  auto decoded = korvex_grpc::wire::decode_batched_partial_values(&resp->observation(), unit_box(), 2);
  ASSERT_TRUE(decoded.has_value());
  // The value out of bounds travels as it is; Warn neither clamps nor replaces it.
  EXPECT_EQ((*decoded)[1], f32_value({0.5f, 3.0f}, {2}));

  auto info = korvex_grpc::wire::meta_map_from_proto(resp->infos());
  // The environment's own info entries are kept, and the warnings are added beside them under
  // their own key.
  EXPECT_EQ(info.at("x"), ks::MetaValue::integer(1));
  const auto* list = info.at(std::string(kConformanceWarningKey)).as_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].as_map()->at("kind"), ks::MetaValue::text("action"));
  EXPECT_EQ((*list)[1].as_map()->at("kind"), ks::MetaValue::text("observation"));
  EXPECT_EQ((*list)[1].as_map()->at("detail"),
            ks::MetaValue::text("$: Box value at element 1 out of bounds: above high bound"));
}

TEST(EncodeStepResponse, ObservationRefusedUnderStrictIsInternal) {
  const Conformance conf(ks::ValidationPolicy::Strict);
  korvex::env::types::StepResult r;
  // Element 0 lies below the low bound of 0. Strict turns this into a failure, and since the
  // environment made the value the code is Internal, where a bad action gives InvalidAction.
  r.observations = {f32_value({-1.0f, 0.5f}, {2})};
  r.rewards = {0};
  r.terminated = {false};
  r.truncated = {false};
  auto resp = encode_step_response(conf, unit_box(), std::move(r), 1, {}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(),
            EnvError::make(EnvErrorCode::Internal, "$: Box value at element 0 out of bounds: below low bound"));
}

TEST(EncodeResetResponse, CountsChecksAndAddsItsOwnWarnings) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  korvex::env::types::ResetResult short_result;
  // One observation for two lanes: the count is checked on reset as it is on step, and the whole
  // reply is refused.
  short_result.observations = {f32_value({0.5f, 0.5f}, {2})};
  auto short_resp = encode_reset_response(conf, unit_box(), std::move(short_result), 2);
  ASSERT_FALSE(short_resp.has_value());
  EXPECT_EQ(short_resp.error().message, "env returned 1 observations for 2 envs");

  korvex::env::types::ResetResult r;
  r.observations = {f32_value({0.5f, 0.5f}, {2}), f32_value({2.0f, 0.5f}, {2})};
  auto resp = encode_reset_response(conf, unit_box(), std::move(r), 2);
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(resp->has_infos());
  auto info = korvex_grpc::wire::meta_map_from_proto(resp->infos());
  // The environment gave no info here, so the warning list is the only entry; it holds one
  // warning, for element 0 of the second row.
  EXPECT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at(std::string(kConformanceWarningKey)).as_list()->size(), 1u);

  // Without warnings and without an info the reply carries no info.
  korvex::env::types::ResetResult clean;
  clean.observations = {f32_value({0.5f, 0.5f}, {2})};
  auto clean_resp = encode_reset_response(conf, unit_box(), std::move(clean), 1);
  ASSERT_TRUE(clean_resp.has_value());
  EXPECT_FALSE(clean_resp->has_infos());
}

TEST(DecodeActions, CountsAnAbsentActionAsNone) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  ConformanceWarnings warnings;
  // A null pointer means that the request had no action. It yields the count error and never
  // reaches the batch decoder.
  auto r = decode_actions(conf, discrete_spec(5), nullptr, 4, warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::InvalidAction, "expected 4 actions, got 0"));
}

TEST(DecodeActions, AnUndecodableBatchIsTheCallersFaultWithTheDecodersText) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  korvex::spaces::v1::SpaceValue wire;  // no slab for the one leaf
  ConformanceWarnings warnings;
  // Unlike the null case, this value is present but empty, so the decoder runs and fails. Its
  // failure is still put down to the caller, who sent the batch.
  auto r = decode_actions(conf, discrete_spec(5), &wire, 2, warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(r.error().is_recoverable);
  // Searches for the decoder's text inside the message, so the test does not depend on what
  // surrounds it.
  EXPECT_NE(r.error().message.find("got 0 leaf slabs, spec expects 1"), std::string::npos) << r.error().message;
}

TEST(DecodeActions, StrictRefusesTheBatchAtTheFirstValueOutOfItsSpace) {
  const Conformance conf(ks::ValidationPolicy::Strict);
  // The first two rows sit exactly on the bounds and pass; the third breaks the high bound. The
  // element number in the error counts within the row and does not say which row failed.
  const std::vector<ks::SpaceValue> actions = {f32_value({0, 0}, {2}), f32_value({1, 1}, {2}), f32_value({0, 9}, {2})};
  auto wire = batch_of(actions, unit_box());
  ConformanceWarnings warnings;
  auto r = decode_actions(conf, unit_box(), &wire, 3, warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            EnvError::make(EnvErrorCode::InvalidAction, "$: Box value at element 1 out of bounds: above high bound"));
}

TEST(DecodeActions, WarnHandsBackEveryRowAndTheWarning) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  // The bad row comes first, so getting both rows back shows that decoding goes on after a
  // warning.
  const std::vector<ks::SpaceValue> actions = {f32_value({0, 9}, {2}), f32_value({0, 0}, {2})};
  auto wire = batch_of(actions, unit_box());
  ConformanceWarnings warnings;
  auto r = decode_actions(conf, unit_box(), &wire, 2, warnings);
  ASSERT_TRUE(r.has_value());
  // Equal to what was sent, 9 included: the environment receives the caller's value and not a
  // corrected one.
  EXPECT_EQ(*r, actions);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].what, "action");
}

TEST(RenderEnvIndex, NamesAtMostOneLane) {
  // Success holding no lane is a different result from an error: value() gives an empty optional,
  // which means that no single lane was asked for.
  EXPECT_EQ(render_env_index({}).value(), std::nullopt);
  const std::uint32_t three[] = {3};
  EXPECT_EQ(render_env_index(three).value(), 3u);
  const std::uint32_t two[] = {0, 1};
  auto r = render_env_index(two);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::Unsupported, "render requests support at most one env_index"));
  EXPECT_TRUE(r.error().is_recoverable);
}

TEST(ErrorConversions, TranslateByWhoseFaultItIs) {
  struct Case {
    ks::EnvRuntimeError in;
    EnvErrorCode code;
    bool recoverable;
  };
  // Errors about a space or a value are treated as the caller's and can be recovered from; a
  // runtime error is the environment's and can't. The text is carried over unchanged in all three
  // cases.
  const std::vector<Case> cases = {
      {ks::EnvRuntimeError::invalid_space("m"), EnvErrorCode::InvalidAction, true},
      {ks::EnvRuntimeError::invalid_value("m"), EnvErrorCode::InvalidAction, true},
      {ks::EnvRuntimeError::runtime("m"), EnvErrorCode::Internal, false},
  };
  for (const auto& c : cases) {
    auto e = env_runtime_error_to_env_error(c.in);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.is_recoverable, c.recoverable);
    EXPECT_EQ(e.message, "m");
    EXPECT_FALSE(e.debug_info.has_value());
  }
  auto p = protocol_error_to_env_error(korvex_grpc::error::ProtocolError::decode("bad bytes"));
  EXPECT_EQ(p.code, EnvErrorCode::Internal);
  EXPECT_FALSE(p.is_recoverable);
  // The message is the full printed form of the protocol error, which may say more than the bare
  // text passed to decode.
  EXPECT_EQ(p.message, korvex_grpc::error::to_string(korvex_grpc::error::ProtocolError::decode("bad bytes")));
  // The same protocol error also converts to the library's general error type, where its kind is
  // Internal too.
  auto endpoint = protocol_error_to_error(korvex_grpc::error::ProtocolError::decode("bad bytes"));
  EXPECT_EQ(endpoint.kind(), korvex::error::Error::Kind::Internal);
}

TEST(ErrorConversions, TimeoutsAreCappedAtTheLargestSignedValue) {
  EXPECT_EQ(cap_timeout_ms(0), 0);
  EXPECT_EQ(cap_timeout_ms(1500), 1500);
  // Values that fit are passed through as they are. The largest unsigned value would become -1 in
  // a plain conversion, so it is held at the signed maximum.
  EXPECT_EQ(cap_timeout_ms(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

TEST(LaneIndices, AreClampedToTheSignedRange) {
  // Order and length are kept, and only the value that does not fit is changed: 4294967295 becomes
  // 2147483647 and not -1.
  EXPECT_EQ(proto_env_indices_to_native(std::vector<std::uint32_t>{0, 4294967295u}),
            (std::vector<std::int32_t>{0, 2147483647}));
}

pb::EpisodeMetadata wire_episode(std::int64_t start, std::int64_t end, std::uint32_t env_index = 0) {
  pb::EpisodeMetadata w;
  w.set_episode_id("ep");
  w.set_start_timestamp_ns(start);
  w.set_end_timestamp_ns(end);
  w.set_env_index(env_index);
  return w;
}

TEST(EpisodeRecords, DurationIsWholeMillisecondsAndNeverFails) {
  struct Case {
    std::int64_t start, end;
    std::uint64_t duration_ms;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // 3.5 s minus 1 s is 2,500,000,000 ns, or 2500 ms. A span of 999,999 ns is cut down to 0 and not
  // rounded up, and an end before its start also gives 0. The span from kMin to kMax does not fit
  // in 64 signed bits, so it is held at kMax before the division.
  const std::vector<Case> cases = {
      {1'000'000'000, 3'500'000'000, 2500},
      {5, 5 + 999'999, 0},
      {10, 5, 0},
      {kMin, kMax, static_cast<std::uint64_t>(kMax) / 1'000'000},  // saturates instead of overflowing
      {kMax, kMin, 0},
  };
  for (const auto& c : cases) {
    auto record = proto_episode_metadata_to_public(wire_episode(c.start, c.end));
    EXPECT_EQ(record.duration_ms, c.duration_ms) << c.start << " .. " << c.end;
  }
}

TEST(EpisodeRecords, LaneIndexIsClampedBothWaysAndEveryFieldTravels) {
  // The wire index is unsigned and the native one signed, so this end of the range is clamped to
  // 2147483647. In the other direction a lane of -1 is written as 0, as checked below.
  EXPECT_EQ(proto_episode_metadata_to_public(wire_episode(0, 0, 4294967295u)).env_index, 2147483647);

  EpisodeMetadata record;
  record.episode_id = "ep-7";
  record.seed = -3;
  record.env_index = -1;
  record.step_count = 12;
  record.cumulative_reward = 4.5;
  record.terminated = true;
  record.start_timestamp_ns = 100;
  // The span is 2,000,100 - 100 = 2,000,000 ns, exactly 2 ms. The record's own duration is left
  // unset here, because reading a record computes it from the two timestamps.
  record.end_timestamp_ns = 2'000'100;
  record.final_info = ks::MetaMap{{"score", ks::MetaValue::number(1.25)}};
  auto wire = public_episode_metadata_to_proto(record);
  EXPECT_EQ(wire.env_index(), 0u);

  // A lane of -1 would come back as 0 and spoil the comparison, so a lane that survives the round
  // trip is used.
  record.env_index = 3;
  auto back = proto_episode_metadata_to_public(public_episode_metadata_to_proto(record));
  // Set only after the conversion, so the expected 2 can't have been copied across; it matches
  // because the reader worked it out.
  record.duration_ms = 2;
  EXPECT_EQ(back, record);

  EpisodeMetadata unseeded;
  // A record without a seed leaves the field absent and does not write 0, so a reader can tell an
  // unseeded episode from one seeded with 0. Missing final info is left out in the same way.
  EXPECT_FALSE(public_episode_metadata_to_proto(unseeded).has_seed());
  EXPECT_FALSE(public_episode_metadata_to_proto(unseeded).has_final_info());
}

}  // namespace
