/*
 * Checks how a Hud record becomes the one-line status text. elapsed_text is tried directly with
 * ordinary and extreme times. The other tests fill a Hud and compare hud_line's result at a given
 * width, covering which groups appear, what goes first when space runs out, how width is counted
 * and how outcome text is escaped. No state passes from one test to another.
 */
#include "korvex_viewer/terminal/hud_line.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvex_viewer::terminal {
namespace {

TEST(HudLine, ShowsElapsedTimeAsMinutesUpToAnHourThenWithHours) {
  // Negative and NaN inputs give 0:00, and fractions are cut, so 3599.9 stays at 59:59. 90061 is
  // 25 * 3600 + 61, as hours do not roll over into days. 1e30 saturates at 2^64 - 1 seconds, which
  // leaves 15 seconds after the whole hours.
  const std::pair<double, std::string_view> cases[] = {
      {3599.9, "59:59"}, {3600, "1:00:00"}, {65, "1:05"}, {0.5, "0:00"}, {-3, "0:00"},
      {std::nan(""), "0:00"}, {90061, "25:01:01"}, {1e30, "5124095576030431:00:15"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(elapsed_text(seconds), text) << seconds;
}

TEST(HudLine, AFreshHudShowsStepTimingAndASignedZeroReward) {
  EXPECT_EQ(hud_line(Hud{}, 200), "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00");
}

TEST(HudLine, FormsEachGroupAndLeavesOutWhatDoesNotApply) {
  Hud hud;
  hud.step = 12;
  hud.episode = 2;
  hud.episodes = 10;
  hud.elapsed_s = 3599.9;
  hud.seed = 7;
  hud.model_ms = 9.5;
  hud.env_ms = 12.4;
  hud.sps = 0.25;  // ties round to even: 0.2
  hud.chunk_pos = 3;
  hud.chunk_len = 8;
  // The nearest double to 1.005 lies slightly below it, so two decimals give 1.00, not 1.01.
  hud.reward = -1.005;
  hud.outcome = "success";
  hud.width = 240;
  hud.height = 180;
  hud.fps = 29.5;
  EXPECT_EQ(hud_line(hud, 500),
            "ep 2/10  step 12  59:59  seed 7  |  model 9.5ms  env 12ms  0.2sps  |  chunk 3/8  |  R -1.00  success  |  "
            "240x180  30fps");
  // Each of these values switches off its own part. Height and fps stay set, so width 0 alone
  // removes the whole size group.
  hud.episodes = 0;
  hud.seed = -1;
  hud.elapsed_s = 0;
  hud.chunk_len = 1;
  hud.width = 0;
  EXPECT_EQ(hud_line(hud, 500), "step 12  |  model 9.5ms  env 12ms  0.2sps  |  R -1.00  success");
}

TEST(HudLine, ANarrowTerminalDropsSizeThenChunkThenTiming) {
  Hud hud;
  hud.step = 123;
  hud.episode = 4;
  hud.episodes = 100;
  hud.elapsed_s = 75;
  hud.seed = 42;
  hud.model_ms = 3.25;
  hud.env_ms = 1.5;
  hud.sps = 250;
  hud.chunk_pos = 2;
  hud.chunk_len = 16;
  hud.reward = 12.5;
  hud.outcome = "running";
  hud.width = 640;
  hud.height = 480;
  hud.fps = 30;
  const std::string full = hud_line(hud, 1000);
  // Cutting at the last separator leaves the line without its size group, the first to be dropped.
  const std::string no_size = full.substr(0, full.rfind("  |  "));
  const std::string progress_and_result = "ep 4/100  step 123  1:15  seed 42  |  R +12.50  running";
  EXPECT_EQ(hud_line(hud, full.size()), full);
  EXPECT_EQ(hud_line(hud, full.size() - 1), no_size);
  const std::string no_chunk = hud_line(hud, no_size.size() - 1);
  EXPECT_EQ(no_chunk.find("chunk"), std::string::npos);
  EXPECT_NE(no_chunk.find("model"), std::string::npos);
  // This text has 55 characters, so it fits in 60, while the timing group would push it past that.
  EXPECT_EQ(hud_line(hud, 60), progress_and_result);
  EXPECT_EQ(hud_line(hud, 5), progress_and_result);  // nothing fits: the shortest anyway
}

TEST(HudLine, CountsWidthInCharactersNotBytes) {
  Hud hud;
  hud.outcome = "\u00e9\u00e9\u00e9";
  const std::string line = hud_line(hud, 1000);
  // Three characters in six bytes make the line three columns shorter than its size. Counting
  // bytes would find it too wide and drop the timing group.
  EXPECT_EQ(hud_line(hud, line.size() - 3), line);  // three two-byte characters
}

TEST(HudLine, ShowsAnOutcomeEscapedSoThatNothingInItActsOnTheTerminal) {
  Hud hud;
  // Holds a window title sequence, a line feed, a colour change, a carriage return with a line
  // erase, a right-to-left override and a byte that is not valid UTF-8.
  hud.outcome = "done\x1b]0;title\x07\nFORGED\x1b[31m\r\x1b[2K\u202e\xff";
  EXPECT_EQ(hud_line(hud, 1000),
            "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00  "
            "done\\u{1b}]0;title\\u{7}\\nFORGED\\u{1b}[31m\\r\\u{1b}[2K\\u{202e}\\xff");
  // The width leaves ample room, so the cut at 1000 bytes comes from a limit on the outcome
  // itself.
  hud.outcome = std::string(5000, 'x');
  EXPECT_EQ(hud_line(hud, 100000),
            "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00  " + std::string(1000, 'x') +
                "\u2026 (4000 more bytes)");
}

}  // namespace
}  // namespace korvex_viewer::terminal
