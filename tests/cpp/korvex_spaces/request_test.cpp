/*
 * Checks the runtime error type and the result records for step, reset, render and close. The
 * error tests fix the displayed text and the numeric kind codes. The record tests first look at
 * default-constructed records, then change copies of filled ones to show that the originals keep
 * their contents, with tensor buffers as the one part that stays shared.
 */
#include "korvex_spaces/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/value_fixtures.hpp"

namespace ks = korvex_spaces;
using ks::EnvRuntimeError;
using ks::MetaValue;
using ks::SpaceValue;
using namespace value_fixtures;

namespace {

TEST(EnvRuntimeError, DisplaysItsKindPrefixAndText) {
  struct Case {
    EnvRuntimeError error;
    std::string text;
  };
  // An empty message still gets its prefix, including the trailing space after the colon.
  const Case cases[] = {
      {EnvRuntimeError::invalid_space("boom"), "invalid space: boom"},
      {EnvRuntimeError::invalid_value("boom"), "invalid value: boom"},
      {EnvRuntimeError::runtime("boom"), "runtime error: boom"},
      {EnvRuntimeError::runtime(""), "runtime error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::to_string(c.error), c.text);
    // Formatting through fmt must agree with to_string, so a change to one path has to be made in
    // the other.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // Callers read the text without its prefix.
  EXPECT_EQ(EnvRuntimeError::invalid_value("bad action").message, "bad action");
  // The numeric values are pinned, so inserting or reordering kinds fails here even if the
  // displayed text stays right.
  EXPECT_EQ(static_cast<int>(EnvRuntimeError::invalid_space("x").kind), 0);
  EXPECT_EQ(static_cast<int>(EnvRuntimeError::runtime("x").kind), 2);
}

TEST(ResultRecords, AbsentInfoAndObservationAreValidRecords) {
  ks::request::StepResult step;
  EXPECT_FALSE(step.info.has_value());
  EXPECT_FALSE(step.observation.has_value());
  EXPECT_EQ(step.reward, 0.0);
  EXPECT_FALSE(step.terminated);
  EXPECT_FALSE(step.truncated);

  ks::request::ResetResult reset;
  EXPECT_FALSE(reset.info.has_value());
  EXPECT_FALSE(reset.observation.has_value());
  EXPECT_FALSE(reset.episode_id.has_value());

  ks::render::RenderResult render;
  EXPECT_FALSE(render.frame.has_value());
  EXPECT_EQ(ks::request::CloseResult{}, ks::request::CloseResult{});
}

TEST(ResultRecords, CopiesAreDeepExceptTensorStorage) {
  ks::request::StepResult step;
  step.info = ks::MetaMap{{"score", MetaValue::integer(3)}};
  step.observation = dict_value({{"pixels", f32_value({1.0f, 2.0f}, {2})}});
  step.reward = 1.5;
  step.terminated = true;

  ks::request::StepResult copy = step;
  EXPECT_EQ(copy, step);
  // Both edits happen after the equality check above, so the later inequality can only come from
  // them.
  copy.info->insert_or_assign("score", MetaValue::integer(4));
  copy.observation->as_dict()->insert_or_assign("extra", SpaceValue::discrete(0));
  EXPECT_EQ(step.info->at("score"), MetaValue::integer(3));
  EXPECT_EQ(step.observation->as_dict()->size(), 1u);
  EXPECT_FALSE(copy == step);
  // Copying a record copies the dict but not the pixel data: both tensors still point at one
  // buffer, so writing through it would show in both records.
  EXPECT_TRUE(copy.observation->as_dict()->at("pixels").as_tensor()->storage().shares_buffer_with(
      step.observation->as_dict()->at("pixels").as_tensor()->storage()));

  ks::request::ResetResult reset{std::nullopt, SpaceValue::discrete(2), std::string("episode-1")};
  ks::request::ResetResult reset_copy = reset;
  EXPECT_EQ(reset_copy, reset);
  reset_copy.episode_id = "episode-2";
  EXPECT_EQ(*reset.episode_id, "episode-1");

  ks::render::RenderResult frame{ks::Bytes{0x89, 'P', 'N', 'G'}};
  ks::render::RenderResult frame_copy = frame;
  frame_copy.frame->push_back(0);
  EXPECT_EQ(frame.frame->size(), 4u);
}

}  // namespace
