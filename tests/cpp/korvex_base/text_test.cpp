#include "korvex_base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kb = korvex_base;

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"line\nnext", R"("line\nnext")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\x80", R"("\x80")"},
      // Characters that would not show as themselves: C1 controls, the line
      // and paragraph separators, invisible and direction-changing ones.
      {"a\u0085b", R"("a\u{85}b")"},
      {"a\u2028b\u2029", R"("a\u{2028}b\u{2029}")"},
      {"zero\u200Bwidth", R"("zero\u{200b}width")"},
      {"\u202Ereversed\u202C", R"("\u{202e}reversed\u{202c}")"},
      {"\u2066isolate\u2069", R"("\u{2066}isolate\u{2069}")"},
      {"word\u2060joiner", R"("word\u{2060}joiner")"},
      {"\uFEFFbom", R"("\u{feff}bom")"},
      {"soft\u00ADhyphen", R"("soft\u{ad}hyphen")"},
      {"\U000E0041tag", R"("\u{e0041}tag")"},
      {"\x7f", R"("\u{7f}")"},
      // Printable characters, ASCII or not, stay.
      {"\u00e9\u4e2d\U0001F600 \u00a0", "\"\u00e9\u4e2d\U0001F600 \u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::quoted(c.in), c.out);
}

TEST(QuotedIfNeeded, LeavesPlainTextBareAndQuotesAnythingThatCouldBreakALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"korvex-python", "korvex-python"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"line\nforged", R"("line\nforged")"},
      {"a=b", R"("a=b")"},
      {"\x80", R"("\x80")"},
      {"tcp://127.0.0.1:7000", "tcp://127.0.0.1:7000"},
      {"tcp://[::1%lo]:7000", "tcp://[::1%lo]:7000"},
      // Whatever quoted() would escape makes the text quoted.
      {"tcp://h\u2028:5", R"("tcp://h\u{2028}:5")"},
      {"tcp://h\u0085:5", R"("tcp://h\u{85}:5")"},
      {"tcp://h\u200B:5", R"("tcp://h\u{200b}:5")"},
      {"tcp://h\u202E:5", R"("tcp://h\u{202e}:5")"},
      {"\x1b]0;title\x07", R"("\u{1b}]0;title\u{7}")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\"b", R"("a\"b")"},
      // So does white space beyond ASCII.
      {"no\u00a0break", "\"no\u00a0break\""},
      {"ideographic\u3000space", "\"ideographic\u3000space\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::quoted_if_needed(c.in), c.out);
}

TEST(SingleQuoted, QuotesInSingleQuotesUnlessSomethingNeedsAnEscape) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"7a", "'7a'"},
      {"", "''"},
      {" 1", "' 1'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"5\x1b[31mRED", R"("5\u{1b}[31mRED")"},
      {"\x1b]0;title\x07tcp", R"("\u{1b}]0;title\u{7}tcp")"},
      {"5\u2028", R"("5\u{2028}")"},
      {"5\u0085", R"("5\u{85}")"},
      {"5\u200B", R"("5\u{200b}")"},
      {"5\u202E", R"("5\u{202e}")"},
      {"\xff", R"("\xff")"},
      {"a\"b", R"("a\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::single_quoted(c.in), c.out) << c.in;
}

TEST(EscapedInPlace, KeepsOrdinaryTextsAndEscapesWhatWouldActOnATerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Ordinary texts keep every byte: quotes, backslashes, white space, '='.
      {"", ""},
      {"step failed: bad action 3", "step failed: bad action 3"},
      {R"(KeyError: "x" at C:\tmp = 1)", R"(KeyError: "x" at C:\tmp = 1)"},
      {"caf\xc3\xa9 \xe2\x86\x92 ok", "caf\xc3\xa9 \xe2\x86\x92 ok"},
      // Anything that moves, recolours, hides or reorders is escaped, and
      // then backslashes are doubled so the form reads back.
      {"err\nFORGED line", R"(err\nFORGED line)"},
      {"a\r\x1b[2Kb", R"(a\r\u{1b}[2Kb)"},
      {"\x1b[31mred", R"(\u{1b}[31mred)"},
      {"\x1b]0;title\x07x", R"(\u{1b}]0;title\u{7}x)"},
      {std::string("t\tz\0", 4), R"(t\tz\0)"},
      {"a\x7f" "b", R"(a\u{7f}b)"},
      {"a\u0085b\u009b31m", R"(a\u{85}b\u{9b}31m)"},
      {"a\u2028b\u2029c", R"(a\u{2028}b\u{2029}c)"},
      {"a\u202Eb\u200Bc\u2066d\u2069\uFEFF", R"(a\u{202e}b\u{200b}c\u{2066}d\u{2069}\u{feff})"},
      {"\xff\xc3", R"(\xff\xc3)"},
      {"C:\\x\n", R"(C:\\x\n)"},
      {"\"q\"\n", R"("q"\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::escaped_in_place(c.in), c.out) << c.in;
    EXPECT_EQ(kb::escaped_in_place(c.out), c.out) << "a second pass changes nothing: " << c.out;
  }
}

TEST(EscapedLines, KeepsLinesReadableButNoneStartsAsOneOfOurs) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"env exploded: bad action", "env exploded: bad action"},
      {R"(path C:\tmp "x")", R"(path C:\tmp "x")"},
      {"Traceback (most recent call last):\n  File \"e.py\", line 3\nValueError: x",
       "Traceback (most recent call last):\n  |   File \"e.py\", line 3\n  | ValueError: x"},
      {"one\n\ntwo\n", "one\n  |\n  | two\n  |"},
      {"msg\n2026-01-02T03:04:05Z  INFO forged", "msg\n  | 2026-01-02T03:04:05Z  INFO forged"},
      {"a\\b\n\x1b[31mred\rover", "a\\\\b\n  | \\u{1b}[31mred\\rover"},
      {"x\u2028y\u0085z", R"(x\u{2028}y\u{85}z)"},
      {"x\r\ny", "x\\r\n  | y"},
      {"x\n  | already", "x\n  | already"},
      {"x\n  |", "x\n  |"},
      {"\xff\nok", "\\xff\n  | ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::escaped_lines(c.in), c.out) << c.in;
    EXPECT_EQ(kb::escaped_lines(c.out), c.out) << "a second pass changes nothing: " << c.out;
  }
}

TEST(WithoutTerminalSequences, DropsColoursCursorMovesTitlesAndLinksAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Step 5/7 : RUN pip install x", "Step 5/7 : RUN pip install x"},
      // A legacy build's stderr in red, as the daemon sends it.
      {"\x1b[91mERROR: No matching distribution\n\x1b[0m", "ERROR: No matching distribution\n"},
      {"\x1b[1;31mbold red\x1b[m plain", "bold red plain"},
      {"a\x1b[2Kb\x1b[1Ac\x1b[?25ld", "abcd"},
      {"\x1b[38;5;196mx\x1b[0m", "x"},
      // The C1 form of CSI, as UTF-8.
      {"a\u009b31mb", "ab"},
      // OSC ended by BEL, by ESC \ and by the C1 string terminator.
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x.example/\x1b\\link\x1b]8;;\x1b\\ end", "link end"},
      {"a\u009d2;t\u009cb", "ab"},
      // A CSI broken off by a byte that cannot continue it ends before it.
      {"a\x1b[12\nb", "a\nb"},
      {"a\x1b[\x1b[31mb", "ab"},
      {"tail\x1b[", "tail"},
      // An OSC that nothing ends loses only its introducer.
      {"a\x1b]0;no end", "a0;no end"},
      // What is no CSI or OSC stays, a lone ESC included; so do other texts.
      {"a\x1b(Bb\x1b", "a\x1b(Bb\x1b"},
      {"a\rb\tc\\d \"e\" caf\xc3\xa9 \xff", "a\rb\tc\\d \"e\" caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::without_terminal_sequences(c.in), c.out) << kb::quoted(c.in);
}

TEST(ShownOutput, KeepsAProgramsLinesAndLetsNothingActOnTheTerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      // Ordinary output keeps every byte, its line breaks included.
      {"Step 1/7 : FROM base\n ---> 4120ddbe1301\nC:\\x \"q\"", "Step 1/7 : FROM base\n ---> 4120ddbe1301\nC:\\x \"q\""},
      {"\x1b[91mERROR: No matching distribution found for x==9.9.9\n\x1b[0m",
       "ERROR: No matching distribution found for x==9.9.9\n"},
      // Carriage returns that end a line go; one inside a line would
      // overwrite it on a terminal, so it is escaped.
      {"Sending build context to Docker daemon  3.584kB\r\r\nStep 1/7", "Sending build context to Docker daemon  3.584kB\nStep 1/7"},
      {"done\r", "done"},
      {"10%\r100%\n", "10%\\r100%\n"},
      // Other controls are escaped and backslashes then doubled, as
      // escaped_in_place writes them; a lone ESC never reaches the terminal.
      {"a\tb\\c\n", "a\\tb\\\\c\n"},
      {"a\x1b(Bb\x07", "a\\u{1b}(Bb\\u{7}"},
      {"x\u202Ey\u2028z", R"(x\u{202e}y\u{2028}z)"},
      {"\xff\nok", "\\xff\nok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::shown_output(c.in), c.out) << kb::quoted(c.in);
    EXPECT_EQ(kb::shown_output(c.out), c.out) << "a second pass changes nothing: " << kb::quoted(c.out);
  }
}

TEST(Shortened, CutsALongTextAtACharacterBoundaryAndSaysHowMuchWasLeftOut) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::string e_acute = "\u00e9";   // 2 bytes
  const std::string euro = "\u20ac";      // 3 bytes
  const std::string emoji = "\U0001F600";  // 4 bytes
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026 (1 more bytes)"},
      {"abcdef", 0, "\u2026 (6 more bytes)"},
      // A character that would not fit whole is left out whole.
      {"ab" + e_acute + "z", 3, "ab\u2026 (3 more bytes)"},
      {"ab" + e_acute + "z", 4, "ab" + e_acute + "\u2026 (1 more bytes)"},
      {euro + euro, 5, euro + "\u2026 (3 more bytes)"},
      {"a" + emoji + "b", 4, "a\u2026 (5 more bytes)"},
      {"a" + emoji + "b", 5, "a" + emoji + "\u2026 (1 more bytes)"},
      // Bytes that are not UTF-8 count one by one; a sequence cut short at
      // the text's end as well.
      {"\x80\x80\x80\x80", 2, "\x80\x80\u2026 (2 more bytes)"},
      {"ab\xe2\x82", 3, "ab\xe2\u2026 (1 more bytes)"},
      // What escaping adds later is not counted here.
      {"\x1b\x1b\x1b", 2, "\x1b\x1b\u2026 (1 more bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(kb::shortened(c.in, c.limit), c.out) << kb::quoted(c.in) << " " << c.limit;

  const std::string huge(3'900'000, 'x');
  const std::string shown = kb::shortened(huge);
  EXPECT_EQ(shown, std::string(kb::kShownTextLimit, 'x') + "\u2026 (3899000 more bytes)");
  EXPECT_EQ(kb::shortened(std::string(kb::kShownTextLimit, 'y')), std::string(kb::kShownTextLimit, 'y'));
  // The cut text is escaped afterwards as any other.
  EXPECT_EQ(kb::escaped_in_place(kb::shortened("\x1b[31mred", 5)), "\\u{1b}[31m\u2026 (3 more bytes)");
}

TEST(Shortened, KeepsTheMarkOfATextCutBeforeAndCountsEveryByteLeftOut) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::string euro = "\u20ac";       // 3 bytes
  const std::string emoji = "\U0001F600";  // 4 bytes
  auto mark = [](std::string_view count) { return "\u2026 (" + std::string(count) + " more bytes)"; };
  // What a text whose end is no mark of ours becomes: its first `limit`
  // bytes (ASCII in these cases) and a mark counting the rest, the
  // lookalike among it.
  auto cut_plain = [&](const std::string& in, std::size_t limit) {
    return in.substr(0, limit) + mark(std::to_string(in.size() - limit));
  };
  const std::string most = "18446744073709551615";  // the largest 64-bit count
  const std::vector<Case> cases = {
      {"marked, within the limit", "abc" + mark("5"), 3, "abc" + mark("5")},
      {"marked, only the part before the mark within the limit", "abcd" + mark("5"), 4, "abcd" + mark("5")},
      {"marked, too long", "abcdef" + mark("5"), 3, "abc" + mark("8")},
      {"marked, cut to nothing", "abcdef" + mark("5"), 0, mark("11")},
      {"marked, relayed behind a prefix", "reset failed: " + std::string(8, 'x') + mark("3834472"), 8,
       "reset fa" + mark("3834486")},
      {"marked, cut inside a 3-byte character", euro + euro + euro + mark("10"), 5, euro + mark("16")},
      {"marked, cut inside a 4-byte character", "a" + emoji + "b" + mark("1"), 4, "a" + mark("6")},
      {"marked, a byte that is not UTF-8 before the mark", "ab\x80\x80" + mark("2"), 3, "ab\x80" + mark("3")},
      {"marked with the largest count", "abcd" + mark(most), 2, "ab" + mark(most)},
      {"marked, the sum past 64 bits stops at the largest count", "abcd" + mark("18446744073709551614"), 2,
       "ab" + mark(most)},
  };
  for (const Case& c : cases) EXPECT_EQ(kb::shortened(c.in, c.limit), c.out) << c.name;

  // Texts that end in something like the mark without being one are cut as
  // any other text: their end, lookalike and all, is what is left out.
  const std::vector<std::string> lookalikes = {
      "abcdef" + mark("5") + "x",                      // the mark not at the end
      "abcdef" + mark("05"),                           // a leading zero
      "abcdef" + mark("0"),                            // nothing left out
      "abcdef" + mark("+5"),                           // a sign
      "abcdef" + mark(""),                             // no count
      "abcdef" + mark("18446744073709551616"),         // past 64 bits
      "abcdef" + mark("123456789012345678901234567"),  // far past 64 bits
      "abcdef\u2026(5 more bytes)",                    // no space
      "abcdef... (5 more bytes)",                      // three dots
      "abcdef\u2026 (5 more items)",                   // a list's mark
      "abcdef\u2026 (5 more bytes) ",                  // trailing white space
  };
  for (const std::string& in : lookalikes) EXPECT_EQ(kb::shortened(in, 3), cut_plain(in, 3)) << kb::quoted(in);

  // Cutting what was cut changes nothing, whatever the text.
  for (const std::string& in : {std::string(5000, 'x'), euro + std::string(70000, 'y'), "abc" + mark("9") + "!!"}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{4}, kb::kShownTextLimit, kb::kShownMessageLimit}) {
      const std::string once = kb::shortened(in, limit);
      EXPECT_EQ(kb::shortened(once, limit), once) << limit;
    }
  }

  // A 3.9 MB message cut by the first peer, then relayed inside a second
  // one's message and cut again: the last mark counts every byte of the
  // original that is not shown.
  const std::string original(3'900'008, 'm');
  const std::string prefix = "reset failed: EnvironmentException: [INTERNAL] ";
  const std::string relayed = kb::shortened(prefix + kb::shortened(original, kb::kShownMessageLimit),
                                            kb::kShownMessageLimit);
  EXPECT_EQ(relayed, prefix + std::string(kb::kShownMessageLimit - prefix.size(), 'm') +
                         mark(std::to_string(original.size() - (kb::kShownMessageLimit - prefix.size()))));
}

TEST(ShownList, CutsEachItemAndLeavesOutTheItemsPastTheLimit) {
  auto bare = [](const std::string& s) { return s; };
  auto quote = [](const std::string& s) { return kb::quoted(s); };
  EXPECT_EQ(kb::shown_list(std::vector<std::string>{}, bare), "");
  EXPECT_EQ(kb::shown_list(std::vector<std::string>{"a", "b\n"}, quote), R"("a", "b\n")");
  EXPECT_EQ(kb::shown_list(std::vector<std::string>{"abcdef", "g"}, quote, 4),
            "\"abcd\u2026 (2 more bytes)\"\u2026 (1 more items)");
  // Once the shown part has reached the limit, the rest is counted.
  EXPECT_EQ(kb::shown_list(std::vector<std::string>{"ab", "cd", "ef", "gh"}, bare, 5), "ab, cd\u2026 (2 more items)");
  const std::vector<std::string> many(100000, "2026.06");
  const std::string shown = kb::shown_list(many, bare);
  EXPECT_LT(shown.size(), kb::kShownTextLimit + 40);
  EXPECT_TRUE(shown.ends_with("2026.06\u2026 (99888 more items)")) << shown.substr(shown.size() - 40);
}

TEST(ParseInt, ReportsEachFailureWithItsText) {
  auto err = [](auto r) { return kb::to_string(r.error()); };
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("")), "cannot parse integer from empty string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("12a")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>(" 12")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("-1")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("+")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("65536")), "number too large to fit in target type");
  EXPECT_EQ(err(kb::parse_int<std::int8_t>("-129")), "number too small to fit in target type");
  EXPECT_EQ(err(kb::parse_int<std::int64_t>("99999999999999999999x")), "number too large to fit in target type");
  EXPECT_EQ(*kb::parse_int<std::uint16_t>("+7000"), 7000);
  EXPECT_EQ(*kb::parse_int<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(*kb::parse_int<std::int8_t>("-128"), -128);
  EXPECT_EQ(*kb::parse_int<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*kb::parse_int<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(kb::trim("  a b \t\n"), "a b");
  EXPECT_EQ(kb::trim("\xc2\xa0x\xe3\x80\x80"), "x");       // NBSP, ideographic space
  EXPECT_EQ(kb::trim("\xe2\x80\xa8x\xc2\x85"), "x");       // line separator, NEL
  EXPECT_EQ(kb::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");   // zero-width space is not White_Space
  EXPECT_EQ(kb::trim(""), "");
  EXPECT_EQ(kb::trim(" \xff "), "\xff");
}

TEST(Utf8, ReportsWhereAndHowASequenceIsInvalid) {
  struct Case {
    std::string in;
    std::string err;  // empty: valid
  };
  const Case cases[] = {
      {"plain", ""},
      {"\xe2\x82\xac", ""},
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) {
    auto r = kb::validate_utf8(c.in);
    if (c.err.empty())
      EXPECT_TRUE(r.has_value());
    else
      EXPECT_EQ(kb::to_string(r.error()), c.err);
  }
  EXPECT_EQ(kb::count_code_points("caf\xc3\xa9"), 4u);
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},
      {"x\xc3\xa9y", "x\xc3\xa9y"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(kb::decode_utf8_lossy(c.bytes), c.text);
}

}  // namespace
