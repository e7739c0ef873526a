/*
 * Checks the full escape-coded text that compose_screen builds for one repaint in Ansi mode: the
 * picture first, then the source bar and the HUD line at fixed rows. Sources, selection and HUD
 * values come from an HttpShared made for each test.
 */
#include "korvex_viewer/terminal/screen.hpp"

#include <gtest/gtest.h>

namespace korvex_viewer::terminal {
namespace {

const frame::RgbImage kPixel{1, 1, {5, 6, 7}};

TEST(Screen, PutsTheSourceBarAndHudOnTheLastTwoRows) {
  auto shared = HttpShared::create(true);
  shared->sources = {"front", "wrist"};
  shared->selected = 1;
  const std::string screen = compose_screen(graphics::GraphicsMode::Ansi, kPixel, *shared, {80, 24});
  // The single pixel becomes a half block with the same foreground and background colour. The
  // erase after it clears what an earlier, taller picture left below.
  EXPECT_TRUE(screen.starts_with("\x1b[H\x1b[38;2;5;6;7;48;2;5;6;7m\u2580\x1b[0m\r\n\x1b[J"));
  EXPECT_TRUE(screen.ends_with(
      "\x1b[23;1H\x1b[2K front  \x1b[1m[wrist]\x1b[0m \x1b[2m   \u00b7  n skip ep  \u00b7  q quit\x1b[0m"
      "\x1b[24;1H\x1b[2K\x1b[2mstep 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00\x1b[0m"));
}

TEST(Screen, ShowsSourceNamesEscaped) {
  auto shared = HttpShared::create(true);
  shared->sources = {"front\x1b]0;title\x07", "wrist\nFORGED\u202e"};
  shared->selected = 1;
  const std::string screen = compose_screen(graphics::GraphicsMode::Ansi, kPixel, *shared, {80, 24});
  // The bold codes round the selected name are the screen's own and stay raw, while control
  // characters within the names are spelled out.
  EXPECT_NE(screen.find("\x1b[23;1H\x1b[2K front\\u{1b}]0;title\\u{7}  \x1b[1m[wrist\\nFORGED\\u{202e}]\x1b[0m "),
            std::string::npos)
      << screen;
}

TEST(Screen, AOneRowTerminalPutsBarAndHudOnRowOne) {
  auto shared = HttpShared::create(true);
  const std::string screen = compose_screen(graphics::GraphicsMode::Ansi, kPixel, *shared, {80, 1});
  // With one row, the bar's usual place one above the last would be row 0, so it is held at row 1
  // and shares it with the HUD.
  EXPECT_NE(screen.find("\x1b[1;1H\x1b[2K\x1b[2m   \u00b7"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1;1H\x1b[2K\x1b[2mstep 0"), std::string::npos);
}

}  // namespace
}  // namespace korvex_viewer::terminal
