/*
 * Runs detect_from over a table of small environments, handing it a lookup callback in place of
 * the process environment, so the result does not depend on the terminal that runs the test. Rows
 * that set two variables pin which one wins: a TERM of screen-256color beats KITTY_WINDOW_ID, and
 * KITTY_WINDOW_ID beats a TERM_PROGRAM of WezTerm.
 */
#include "korvex_viewer/graphics/graphics_mode.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvex_viewer::graphics {
namespace {

TEST(GraphicsMode, ChoosesTheModeFromTheEnvironmentFirstMatchWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    GraphicsMode expected;
  };
  const Case cases[] = {
      {{{"TMUX", ""}, {"TERM", "xterm-kitty"}}, GraphicsMode::Ansi},  // set, even empty
      {{{"STY", "1.pts"}, {"KITTY_WINDOW_ID", "1"}}, GraphicsMode::Ansi},
      {{{"TERM", "screen-256color"}, {"KITTY_WINDOW_ID", "1"}}, GraphicsMode::Ansi},
      {{{"TERM", "tmux-256color"}}, GraphicsMode::Ansi},
      {{{"TERM", "xterm-kitty"}, {"TERM_PROGRAM", "iTerm.app"}}, GraphicsMode::Kitty},
      {{{"TERM", "xterm-ghostty"}}, GraphicsMode::Kitty},
      {{{"TERM_PROGRAM", "ghostty"}}, GraphicsMode::Kitty},
      {{{"KITTY_WINDOW_ID", "3"}, {"TERM_PROGRAM", "WezTerm"}}, GraphicsMode::Kitty},
      {{{"TERM_PROGRAM", "iTerm.app"}}, GraphicsMode::Iterm},
      {{{"TERM_PROGRAM", "WezTerm"}}, GraphicsMode::Iterm},
      {{{"TERM_PROGRAM", "mintty"}}, GraphicsMode::Iterm},
      {{{"TERM_PROGRAM", "Apple_Terminal"}}, GraphicsMode::Ansi},
      {{{"TERM", "xterm-\xff" "kitty"}}, GraphicsMode::Ansi},  // not UTF-8 reads as empty
      {{}, GraphicsMode::Ansi},
  };
  for (const Case& c : cases) {
    // The lookup keeps unset apart from empty: a missing name gives nullopt and a present one its
    // value, so the row with an empty TMUX can still end in Ansi.
    const GraphicsMode got = detect_from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.expected) << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

}  // namespace
}  // namespace korvex_viewer::graphics
