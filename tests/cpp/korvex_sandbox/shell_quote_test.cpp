/*
 * Checks shell_quote twice, first against fixed texts and then by letting a real sh read the
 * quoted word back.
 */
#include "korvex_sandbox/shell_quote.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/internal/process.hpp"

namespace {

using korvex_sandbox::shell_quote;

TEST(ShellQuote, QuotesEveryTextAsOneLiteralWord) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds "'" in double
  // quotes and opens it again.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"a $HOME `id` $(id)", "'a $HOME `id` $(id)'"},
      {"back\\slash\\", "'back\\slash\\'"},
      {"two\nlines", "'two\nlines'"},
      {"''", "''\"'\"''\"'\"''"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

TEST(ShellQuote, ShellReadsTheQuotedTextBackUnchanged) {
  for (const char* text : {"it's", "$HOME", "a\\b", "\\'\\", "x'y\"z", "", "a b\tc"}) {
    // With %s, printf neither interprets backslashes in the text nor adds a line break.
    korvex_sandbox::internal::Command c("sh", {"-c", "printf %s " + shell_quote(text)});
    auto r = korvex_sandbox::internal::run(c);
    ASSERT_TRUE(r && r->success);
    EXPECT_EQ(r->out, text);
  }
}

}  // namespace
