/*
 * Runs observations through plans whose image input stacks several frames. Both observe_obs and
 * assemble_obs add the current frame to the episode's window in the caller's FrameBuffers, and
 * assemble_obs also returns a payload that holds the stack. Since the window lives in the buffers,
 * the same buffers and episode id must be passed on each step. The tests cover offsets, separate
 * episodes, plans without stacking, and errors.
 */
#include "korvex_adapters/stateful/frame_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::stateful;
using namespace korvex_adapters::apply;
using korvex_adapters::ImagePlan;
using korvex_adapters::NodePath;
using korvex_adapters::ObsPlan;
using korvex_adapters::ResolvedAdapter;
using korvex_adapters::StackedPlacement;
using korvex_adapters::TextPlan;
using korvex_adapters::spec::StackPad;

ObsMap frame_obs(std::uint8_t v) {
  ObsMap obs;
  obs.emplace("cam", Value::tensor(tensor_from_u8({v}, {1, 1, 1})));
  return obs;
}

// Builds a plan with one image input, read from "cam" and placed at "img". The span is how many
// frames the window keeps, and the stack is how many of them are handed on: one per offset, or the
// whole span without offsets. Offsets {-4, -2, 0} with span 5 give a stack of 3.
ResolvedAdapter stacked_plan(std::uint32_t span, std::optional<std::vector<std::int32_t>> offsets) {
  ImagePlan image;
  image.source = NodePath().push_key("cam");
  image.path = NodePath().push_key("img");
  image.dtype = korvex_spaces::DType::Uint8;
  image.resample = korvex_adapters::spec::Resample::Bilinear;
  image.stack = offsets ? static_cast<std::uint32_t>(offsets->size()) : span;
  StackedPlacement placement;
  placement.path = image.path;
  placement.key = "img";
  placement.offsets = std::move(offsets);
  // Position of the image in the list of input plans, which here holds just this one.
  placement.plan_index = 0;
  placement.span = span;
  // Taken from the image because offsets has already been moved from, so its size can no longer be
  // read here.
  placement.stack = image.stack;
  placement.stack_pad = StackPad::First;
  return ResolvedAdapter({image}, {}, {placement}, {}, {});
}

// The stacked input's first byte per frame, or the error text.
std::string stacked_bytes(const tl::expected<Value, std::string>& payload) {
  if (!payload) return payload.error();
  const Tensor& t = *payload->as_map()->at("img").as_tensor();
  std::string out = std::to_string(t.shape().at(0)) + ":";
  // Digits are joined without separators, which is readable because the tests use pixel values
  // below 10: "3:112" is three frames holding 1, 1 and 2.
  for (double v : to_f64_vec(t)) out += std::to_string(static_cast<int>(v));
  return out;
}

TEST(FrameHistory, AssembledInputsStackTheWindow) {
  struct Case {
    const char* name;
    std::uint32_t span;
    std::optional<std::vector<std::int32_t>> offsets;
    std::vector<std::string> want;  // after pushing frames 1, 2, 3, 4
  };
  // Offsets count back from the newest frame, which is 0. After frames 1 to 4, a window of span 5
  // holds 1,1,2,3,4; offsets -4, -2 and 0 pick positions 0, 2 and 4, giving 1, 2 and 4.
  const Case cases[] = {
      {"all frames", 3, std::nullopt, {"3:111", "3:112", "3:123", "3:234"}},
      {"offsets pick positions 0, 2, 4", 5, std::vector<std::int32_t>{-4, -2, 0}, {"3:111", "3:112", "3:113", "3:124"}},
  };
  for (const auto& c : cases) {
    const auto plan = stacked_plan(c.span, c.offsets);
    FrameBuffers buffers;
    for (std::uint8_t i = 1; i <= 4; ++i) {
      auto payload = assemble_obs(plan, frame_obs(i), "e", buffers, SkipCustoms{}, NoEncodings{});
      EXPECT_EQ(stacked_bytes(payload), c.want[i - 1]) << c.name << " step " << int(i);
    }
  }
}

TEST(FrameHistory, ObservedStepsEnterTheWindowWithoutAPayload) {
  const auto plan = stacked_plan(3, std::nullopt);
  FrameBuffers buffers;
  ASSERT_TRUE(observe_obs(plan, "e", buffers, frame_obs(1)));
  ASSERT_TRUE(observe_obs(plan, "e", buffers, frame_obs(2)));
  // Frames 1 and 2 were only observed, yet they fill the window, so the first payload needs no
  // padding.
  EXPECT_EQ(stacked_bytes(assemble_obs(plan, frame_obs(3), "e", buffers, SkipCustoms{}, NoEncodings{})), "3:123");
  // Episodes keep separate windows.
  EXPECT_EQ(stacked_bytes(assemble_obs(plan, frame_obs(9), "f", buffers, SkipCustoms{}, NoEncodings{})), "3:999");
}

TEST(FrameHistory, OffsetsBeyondTheWindowFail) {
  // Offset -3 needs a window of at least four frames, and this one keeps two.
  const auto plan = stacked_plan(2, std::vector<std::int32_t>{-3, 0});
  FrameBuffers buffers;
  EXPECT_EQ(stacked_bytes(assemble_obs(plan, frame_obs(1), "e", buffers, SkipCustoms{}, NoEncodings{})),
            "frame window for 'img' holds 2 frame(s), too few to reach" + std::string(38, ' ') + "offset -3");
}

TEST(FrameHistory, PlansWithoutStackedInputsLeaveTheBuffersAlone) {
  TextPlan text;
  text.path = NodePath().push_key("t");
  text.fill = "x";
  const ResolvedAdapter plan({text}, {}, {}, {}, {});
  FrameBuffers buffers;
  ASSERT_TRUE(observe_obs(plan, "e", buffers, ObsMap{}));
  ASSERT_TRUE(assemble_obs(plan, ObsMap{}, "e", buffers, SkipCustoms{}, NoEncodings{}));
  // Not even an empty episode entry is created, though both calls name one.
  EXPECT_EQ(buffers.episode_count(), 0U);
  EXPECT_EQ(buffers.state_bytes(), 0U);
}

// Replaces the payload with one the stacked input's path does not reach.
class Flatten final : public EncodingTransform {
 public:
  std::optional<std::string> repack_obs(Value& payload) const override {
    // The stacked input's path is looked up in the payload after this repack, so dropping "img"
    // here makes the lookup fail.
    payload = Value::map({{"other", Value::number(1)}});
    return std::nullopt;
  }
  std::optional<std::string> repack_action(Value&) const override { return std::nullopt; }
};

TEST(FrameHistory, PayloadPathFailures) {
  FrameBuffers buffers;
  EXPECT_EQ(stacked_bytes(assemble_obs(stacked_plan(3, std::nullopt), frame_obs(1), "e", buffers, SkipCustoms{},
                                       Flatten{})),
            "payload path 'img' is missing key 'img'");
  // Joins the stacked placement of an image plan to a list whose entry 0 is a text plan, so the
  // placement points at an input that cannot be stacked.
  const ResolvedAdapter not_image({TextPlan{}}, {}, stacked_plan(3, std::nullopt).stacked(), {}, {});
  EXPECT_EQ(observe_obs(not_image, "e", buffers, frame_obs(1)).error(), "frame-stacked input 'img' is not an image");
  EXPECT_EQ(buffers.episode_count(), 1U);  // the first call created "e" before failing on the path
}

}  // namespace
