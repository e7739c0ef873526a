/*
 * Checks the terminal styling layer: when colour is used, which escape codes wrap each piece, how
 * styled text is padded, and how text from outside is made harmless to print. Style holds two
 * flags, so most tests build it directly; only the first goes through for_terminal and the
 * environment. The line writers send to a StringWriter, which can also be told to fail.
 */
#include "korvex_cli/render/style.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/run_support.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli::render;
using korvex_cli_test::ScopedEnv;

TEST(Style, ColourOnlyOnATerminalWithoutNoColorOrDumbTerm) {
  struct Case {
    bool tty;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool color;
  };
  // Colour needs a terminal, a NO_COLOR that is unset or empty, and a TERM that is not exactly
  // "dumb". "0" still turns colour off because any non-empty value counts, while "Dumb" and
  // "dumb2" do not match.
  const Case cases[] = {
      {true, std::nullopt, "xterm-256color", true}, {true, std::nullopt, "dumb", false},
      {true, std::nullopt, "Dumb", true},           {true, std::nullopt, "dumb2", true},
      {true, "", "xterm", true},                    {true, "0", "xterm", false},
      {false, std::nullopt, "xterm", false},        {true, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    ScopedEnv nc("NO_COLOR", c.no_color);
    ScopedEnv term("TERM", c.term);
    Style s = Style::for_terminal(c.tty);
    EXPECT_EQ(s.color, c.color) << c.no_color.value_or("-") << " " << c.term.value_or("-");
    EXPECT_EQ(s.is_terminal, c.tty);
  }
}

TEST(Style, SgrPiecesAndGlyphs) {
  Style on{true, true};
  Style off{false, false};
  EXPECT_EQ(on.muted("x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(on.red_bold("Error:"), "\x1b[1;31mError:\x1b[0m");
  EXPECT_EQ(off.muted("x"), "x");
  EXPECT_EQ(off.success("done"), "\u2713 done");
  // Success colours only the tick, while a status colours its glyph and words together.
  EXPECT_EQ(on.success("done"), "\x1b[32m\u2713\x1b[0m done");
  EXPECT_EQ(on.status(korvex_cli::config::CredentialStatus::SignedIn), "\x1b[32m\u25CF signed in\x1b[0m");
  EXPECT_EQ(off.status(korvex_cli::config::CredentialStatus::Incomplete), "\u25D0 incomplete");
  EXPECT_EQ(off.status(korvex_cli::config::CredentialStatus::SignedOut), "\u25CB signed out");
}

TEST(Style, PaddingCountsVisibleCharactersOnly) {
  Style on{true, true};
  std::string signed_in = on.status(korvex_cli::config::CredentialStatus::SignedIn);
  // "● signed in" shows 11 characters, so a width of 12 adds one space whatever the escape codes
  // and UTF-8 bytes add. A smaller width never cuts the text.
  EXPECT_EQ(pad_styled(signed_in, 12), signed_in + " ");
  EXPECT_EQ(pad_styled(signed_in, 5), signed_in);
  // An escape sequence that never ends counts as invisible up to the end of the text, leaving 2
  // visible characters and 2 spaces. An ESC without a bracket counts as a character, so the next
  // case has 3 and gets one.
  EXPECT_EQ(pad_styled("ab\x1b[31", 4), "ab\x1b[31  ");
  EXPECT_EQ(pad_styled("a\x1bz", 4), "a\x1bz ");
}

TEST(Style, KeyValueAndErrorLines) {
  korvex_cli_test::StringWriter w;
  Style off{false, false};
  ASSERT_TRUE(write_key_value(w, off, "Version", "1"));
  // "Distribution" is 12 long and is followed by two spaces; shorter keys are padded to the same
  // 14 columns.
  ASSERT_TRUE(write_key_value(w, off, "Distribution", "d"));
  EXPECT_EQ(w.text, "  Version       1\n  Distribution  d\n");

  korvex_cli_test::StringWriter e;
  Style on{true, true};
  ASSERT_TRUE(write_error(e, on, korvex_cli::Error("connection refused").context("fetching identity")));
  EXPECT_EQ(e.text, "\x1b[1;31mError:\x1b[0m fetching identity: connection refused\n");
}

TEST(Style, ServerTextCannotSteerTheTerminal) {
  // Newlines are escaped along with the other control characters, so server text cannot start a
  // line of its own. Direction marks and zero-width characters go too, but ordinary letters such
  // as é stay.
  EXPECT_EQ(terminal_safe("ok\x1b]0;pwned\x07\r\n\u009b"), "ok\\u{1b}]0;pwned\\u{7}\\u{d}\\u{a}\\u{9b}");
  EXPECT_EQ(terminal_safe("a\u2028b\u202ec\u200bd\u2066e\ufeff caf\u00e9"),
            "a\\u{2028}b\\u{202e}c\\u{200b}d\\u{2066}e\\u{feff} caf\u00e9");
  korvex_cli_test::StringWriter e;
  ASSERT_TRUE(write_error(e, Style{}, korvex_cli::Error("bad\x1b[2Jbody")));
  EXPECT_EQ(e.text, "Error: bad\\u{1b}[2Jbody\n");
}

TEST(Style, AFailingWriteEndsTheLine) {
  korvex_cli_test::StringWriter w;
  w.fail = true;
  auto r = write_heading(w, Style{}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex_cli::to_string(r.error()), "Broken pipe (os error 32)");
}

}  // namespace
