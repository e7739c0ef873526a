/*
 * Checks the Viewer as its caller uses it: frames and HUD values go in, while quit, skip and
 * source choices come back through the shared state. Most tests pass no outputs, so they need
 * neither a terminal nor a port. The others open an HTTP output to check the encoded frame and the
 * start-up warnings.
 */
#include "korvex_viewer/viewer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvex_viewer {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> kRgba2x1 = {1, 2, 3, 255, 4, 5, 6, 255};

TEST(Viewer, ComputesTheFrameIntervalFromTheRate) {
  // One second divided by 30 is cut to whole nanoseconds. A rate of 0 is treated as one frame per
  // second, which avoids a division by zero.
  EXPECT_EQ(Viewer({}, 30, true, 75).interval(), 33333333ns);
  EXPECT_EQ(Viewer({}, 0, true, 75).interval(), 1s);
}

TEST(Viewer, WithoutOutputsAcceptsFramesAndHudsAndHasNoWarnings) {
  Viewer viewer({}, 1000000, true, 75);
  EXPECT_TRUE(viewer.warnings().empty());
  EXPECT_TRUE(viewer.wants_frame());
  viewer.feed_frame(kRgba2x1, 2, 1, 4);
  Hud hud;
  hud.step = 3;
  // The caller's fps must not survive: feed_hud replaces it with the rate the viewer measured
  // itself.
  hud.fps = 99;
  viewer.feed_hud(hud);
  EXPECT_EQ(viewer.shared()->hud.step, 3);
  EXPECT_EQ(viewer.shared()->hud.fps, 0.0);  // no second frame yet: no rate
  EXPECT_FALSE(viewer.should_quit());
  EXPECT_FALSE(viewer.take_skip());
}

TEST(Viewer, DropsFramesWithinTheIntervalEvenAfterAnUnusableOne) {
  // At one frame per second the interval is far longer than the test takes, so the next frame is
  // still refused.
  Viewer viewer({}, 1, true, 75);
  viewer.feed_frame(std::vector<std::uint8_t>(3), 2, 1, 4);  // short: unusable, still counts
  EXPECT_FALSE(viewer.wants_frame());
}

TEST(Viewer, MeasuresTheDrawingRateFromTheSecondAcceptedFrame) {
  Viewer viewer({}, 1000, true, 75);
  viewer.feed_frame(kRgba2x1, 2, 1, 4);
  // Sleeping at least 20 ms caps the rate at about 50, hence the bound of 51. It also outlasts the
  // 1 ms interval, so the second frame is accepted.
  std::this_thread::sleep_for(20ms);
  viewer.feed_frame(kRgba2x1, 2, 1, 4);
  viewer.feed_hud(Hud{});
  const double fps = viewer.shared()->hud.fps;
  EXPECT_GT(fps, 0.0);
  EXPECT_LT(fps, 51.0);
}

TEST(Viewer, EncodesAcceptedFramesForThePage) {
  // Port 0 lets the system pick a free port, so parallel test runs do not collide.
  Viewer viewer({HttpOutput{0}}, 1000, true, 75);
  ASSERT_TRUE(viewer.warnings().empty());
  ASSERT_TRUE(viewer.http_port());
  viewer.feed_frame(kRgba2x1, 2, 1, 4);
  const auto& frame = viewer.shared()->frame;
  // A PNG starts with an eight-byte signature whose second byte is the letter P.
  ASSERT_GT(frame.size(), 8u);
  EXPECT_EQ(frame[1], 'P');
}

TEST(Viewer, OutputsThatCannotStartBecomeWarningsInOrder) {
  // This viewer must stay alive through the test, because it holds the port that the second one
  // fails to bind.
  Viewer first({HttpOutput{0}}, 30, true, 75);
  const std::uint16_t port = *first.http_port();
  // The test's standard output is not the terminal the display needs under
  // ctest; when it is, the terminal comes up and only the page warns.
  Viewer viewer({TerminalOutput{}, HttpOutput{port}}, 30, false, 75);
  const std::vector<std::string> warnings = viewer.warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), "HTTP backend failed to bind port " + std::to_string(port) +
                                 ": Address already in use (os error 98)");
  if (warnings.size() == 2) EXPECT_EQ(warnings.front(), "terminal backend unavailable (stdout not a TTY?)");
}

TEST(Viewer, SourcesClampTheDefaultAndSelectNothingWhenEmpty) {
  Viewer viewer({}, 30, true, 75);
  viewer.set_sources({}, 3);
  EXPECT_EQ(viewer.shared()->selected.load(), 0u);
  EXPECT_EQ(viewer.selected_source(), std::nullopt);
  // Default 5 is past the end of two sources, so it falls back to index 1.
  viewer.set_sources({"front", "wrist"}, 5);
  EXPECT_EQ(viewer.selected_source(), "wrist");
}

TEST(Viewer, TakeSkipIsTrueOncePerRequest) {
  Viewer viewer({}, 30, true, 75);
  // Two requests before a take merge into one, since skip is a flag and not a counter; take_skip
  // clears it.
  viewer.shared()->skip = true;
  viewer.shared()->skip = true;
  EXPECT_TRUE(viewer.take_skip());
  EXPECT_FALSE(viewer.take_skip());
}

}  // namespace
}  // namespace korvex_viewer
