/*
 * Checks what is kept between the steps of an episode. A Window holds the latest frames of one
 * input; FrameBuffers holds the windows and the last step number under each episode id. Frames
 * enter through push and step numbers through advance_step, while evict forgets an episode so that
 * its steps may start anywhere again. The tests pin down padding, shared storage, byte counts,
 * step order and which episode goes when the buffers are full.
 */
#include "korvex_adapters/stateful/frame_buffers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "korvex_adapters/apply/value.hpp"

namespace {

using namespace korvex_adapters::stateful;
using korvex_adapters::apply::tensor_from_u8;
using korvex_adapters::apply::to_f64_vec;
using korvex_adapters::spec::StackPad;

Tensor pixel(std::uint8_t v) { return tensor_from_u8({v}, {1, 1, 1}); }

// Reduces a window to the first value of each frame, oldest frame first.
std::vector<double> firsts(const Window& w) {
  std::vector<double> out;
  for (const auto& f : w.frames) out.push_back(to_f64_vec(f).at(0));
  return out;
}

TEST(FrameWindow, FirstPadsShareTheFirstFrameThenTheWindowShifts) {
  const Tensor a = pixel(1);
  Window w;
  ASSERT_TRUE(w.push(a, 3, StackPad::First, std::nullopt));
  EXPECT_EQ(firsts(w), (std::vector<double>{1, 1, 1}));
  // Padding refers to the first frame's buffer instead of copying it, so a newly filled window of
  // three costs no extra pixel storage.
  for (const auto& f : w.frames) EXPECT_TRUE(f.storage().shares_buffer_with(a.storage()));
  const struct {
    std::uint8_t push;
    // Padding leaves from the front as frames arrive: 1,1,1 becomes 1,1,2, then 1,2,3, and frame 4
    // pushes out frame 1 itself.
    std::vector<double> want;
  } steps[] = {{2, {1, 1, 2}}, {3, {1, 2, 3}}, {4, {2, 3, 4}}};
  for (const auto& s : steps) {
    ASSERT_TRUE(w.push(pixel(s.push), 3, StackPad::First, std::nullopt));
    EXPECT_EQ(firsts(w), s.want) << int(s.push);
  }
}

TEST(FrameWindow, BlackPadsTakeTheNormalisedLowEnd) {
  const std::vector<double> frame_values{0.25, 0.5};
  auto frame = korvex_adapters::apply::encode_f64_to(frame_values, {2}, korvex_spaces::DType::Float32);
  ASSERT_TRUE(frame);
  struct Case {
    const char* name;
    std::optional<double> black;
    double pad;
  };
  // The pad value is cast to the frame's dtype, so 0.1 reads back as the nearest float and not as
  // the double 0.1. With no black value given, the pad is 0.
  const Case cases[] = {{"normalised to [-1, 1]", -1.0, -1.0}, {"not normalised", std::nullopt, 0.0},
                        {"through f32", 0.1, static_cast<double>(0.1F)}};
  for (const auto& c : cases) {
    Window w;
    ASSERT_TRUE(w.push(*frame, 3, StackPad::Black, c.black)) << c.name;
    ASSERT_EQ(w.frames.size(), 3U);
    EXPECT_EQ(to_f64_vec(w.frames[0]), (std::vector<double>{c.pad, c.pad})) << c.name;
    EXPECT_EQ(w.frames[0].dtype(), korvex_spaces::DType::Float32);
    EXPECT_TRUE(w.frames[0].storage().shares_buffer_with(w.frames[1].storage())) << c.name;
    EXPECT_EQ(to_f64_vec(w.frames[2]), frame_values) << c.name;
  }
  Window ints;
  // 0.5 cannot be stored as a uint8. The push fails before it adds a frame, so the window stays
  // empty and not half filled.
  auto refused = ints.push(pixel(1), 2, StackPad::Black, 0.5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot cast non-integral value 0.5 to uint8");
  EXPECT_TRUE(ints.frames.empty());
}

TEST(FrameBuffers, StateBytesCountSharedFramesInFull) {
  FrameBuffers buffers;
  auto frame = tensor_from_u8(std::vector<std::uint8_t>(64 * 64 * 3), {64, 64, 3});
  ASSERT_TRUE(buffers.episode("e").windows["cam"].push(frame, 4, StackPad::First, std::nullopt));
  // One frame is 64 * 64 * 3 = 12288 bytes, and the window of 4 counts as 4 * 12288 = 49152,
  // although its padding shares one buffer.
  EXPECT_EQ(buffers.state_bytes(), 49152U);
  EXPECT_EQ(buffers.episode_count(), 1U);
  buffers.evict("e");
  // Evicting an id that is not held does nothing.
  buffers.evict("never held");
  EXPECT_EQ(buffers.state_bytes(), 0U);
  EXPECT_EQ(buffers.episode_count(), 0U);
}

TEST(FrameBuffers, StepsMustBeConsecutiveUntilTheEpisodeIsEvicted) {
  FrameBuffers buffers;
  const std::string gap =
      "observation history for episode e is not consecutive: step 7 arrived after step 5 (expected 6); every env "
      "step of the episode must reach the model exactly once, in order";
  struct Step {
    std::int64_t step;
    std::string error;
    bool evict_first = false;
  };
  // A refused step does not move the last step: after 7, step 5 is refused and 8 is still the next
  // one. Evicting clears the number, so 42 can start the episode again.
  const Step steps[] = {{5, ""}, {6, ""}, {7, ""}, {5, "observation history for episode e is not consecutive: step 5 "
                                                       "arrived after step 7 (expected 8); every env step of the "
                                                       "episode must reach the model exactly once, in order"},
                        {8, ""},  {42, "", true}, {43, ""}};
  for (const auto& s : steps) {
    if (s.evict_first) buffers.evict("e");
    auto r = buffers.advance_step("e", s.step);
    EXPECT_EQ(r ? "" : r.error(), s.error) << s.step;
  }
  FrameBuffers other;
  ASSERT_TRUE(other.advance_step("e", 5));
  auto refused = other.advance_step("e", 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), gap);
  // The refused 7 was not recorded, so the buffers still wait for 6.
  EXPECT_TRUE(other.advance_step("e", 6));
}

TEST(FrameBuffers, AnEpisodeIdThatWouldActOnATerminalIsShownEscaped) {
  FrameBuffers buffers;
  // The escape sequence, the newline and the line separator U+2028 could each recolour or split
  // the printed message, so they appear as visible escapes.
  const std::string id = "ep\x1b[31m\nFORGED\u2028";
  ASSERT_TRUE(buffers.advance_step(id, 5));
  auto refused = buffers.advance_step(id, 7);
  ASSERT_FALSE(refused);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(refused.error().rfind(R"(observation history for episode ep\u{1b}[31m\nFORGED\u{2028} is not consecutive)", 0), 0U)
      << refused.error();
}

TEST(FrameBuffers, TheLargestStepHasNoSuccessor) {
  FrameBuffers buffers;
  const auto max = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(buffers.advance_step("e", max));
  // Adding 1 to the largest int64 would overflow. Each step tried after it is refused, including
  // the minimum, which is where a wrapped sum would land.
  for (std::int64_t next : {max, std::numeric_limits<std::int64_t>::min(), std::int64_t{0}}) {
    auto r = buffers.advance_step("e", next);
    ASSERT_FALSE(r) << next;
    EXPECT_EQ(r.error(),
              "observation history for episode e cannot advance past step 9223372036854775807: no step number "
              "follows it; reset the episode");
  }
  EXPECT_EQ(buffers.episode("e").last_step, max);
}

TEST(FrameBuffers, TheOldestEpisodeIsDroppedWhenFull) {
  // Room for two episodes. Age counts from when an episode was first held, not from its last use,
  // so the second step of "a" does not save it when "c" arrives.
  FrameBuffers buffers(2);
  ASSERT_TRUE(buffers.advance_step("a", 1));
  ASSERT_TRUE(buffers.advance_step("b", 1));
  ASSERT_TRUE(buffers.advance_step("a", 2));  // a held episode is not re-created
  ASSERT_TRUE(buffers.advance_step("c", 1));
  EXPECT_EQ(buffers.episode_count(), 2U);
  // "a" was dropped: any step starts it again.
  EXPECT_TRUE(buffers.advance_step("a", 100));
  EXPECT_EQ(buffers.episode_count(), 2U);
  // "b" went next; "c" kept its step.
  EXPECT_FALSE(buffers.advance_step("c", 5));
  EXPECT_EQ(buffers.episode("c").last_step, 1);
}

}  // namespace
