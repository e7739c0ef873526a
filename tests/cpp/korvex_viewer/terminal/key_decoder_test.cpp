/*
 * Checks how raw terminal bytes turn into keys. feed returns the keys completed so far and keeps
 * an unfinished sequence, which pending reports. timeout then settles what is left when no more
 * bytes arrive. The tests cover whole sequences, ones split across reads, and ones that never end.
 */
#include "korvex_viewer/terminal/key_decoder.hpp"

#include <gtest/gtest.h>

namespace korvex_viewer::terminal {
namespace {

using Code = Key::Code;

Key ch(char32_t c, bool ctrl = false, bool alt = false) { return Key{Code::Char, c, ctrl, alt}; }
Key code(Code c, bool ctrl = false, bool alt = false) { return Key{c, 0, ctrl, alt}; }

TEST(KeyDecoder, DecodesRawModeBytesIntoKeys) {
  struct Case {
    std::string_view bytes;
    std::vector<Key> keys;
  };
  // Control bytes map to letters by adding 0x60, so 0x03 is Ctrl+C, yet tab and carriage return
  // stay keys of their own. In the sequence with 1;5 the modifier is 1 plus 4 for Ctrl. Esc before
  // a plain character means Alt, but Esc before another sequence is a key by itself.
  const Case cases[] = {
      {"q", {ch(U'q')}},
      {"Qn", {ch(U'Q'), ch(U'n')}},
      {"\x03", {ch(U'c', true)}},
      {"\x04", {ch(U'd', true)}},
      {"\t", {code(Code::Tab)}},
      {" 3", {ch(U' '), ch(U'3')}},
      {"\r", {code(Code::Enter)}},
      {"\x7f", {code(Code::Backspace)}},
      {"\x1b[D\x1b[C", {code(Code::Left), code(Code::Right)}},
      {"\x1bOD\x1bOC", {code(Code::Left), code(Code::Right)}},  // application cursor mode
      {"\x1b[1;5C", {code(Code::Right, true)}},
      {"\x1b[3~", {code(Code::Other)}},  // Delete
      {"\x1bq", {ch(U'q', false, true)}},
      {"\x1b\x1b[A", {code(Code::Esc), code(Code::Up)}},
      {"\xc3\xa9x", {ch(U'\u00e9'), ch(U'x')}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(d.feed(c.bytes), c.keys) << c.bytes;
    // A complete input must leave nothing behind, or the caller would wait for a timeout that has
    // no key to give.
    EXPECT_FALSE(d.pending()) << c.bytes;
  }
}

TEST(KeyDecoder, ALoneEscIsTheEscKeyOnlyWhenNothingFollowsInTime) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(d.timeout(), std::vector<Key>{code(Code::Esc)});
  EXPECT_FALSE(d.pending());
}

TEST(KeyDecoder, AnArrowSplitAcrossReadsIsStillAnArrow) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.feed("[").empty());
  EXPECT_EQ(d.feed("D"), std::vector<Key>{code(Code::Left)});
}

TEST(KeyDecoder, AnUnfinishedSequenceIsAnUnknownKeyNotEsc) {
  KeyDecoder d;
  // Bytes after the Esc show that a sequence had begun, so the timeout must not report Esc, which
  // would act as a quit key.
  EXPECT_TRUE(d.feed("\x1b[1;").empty());
  EXPECT_EQ(d.timeout(), std::vector<Key>{code(Code::Other)});
}

TEST(KeyDecoder, DoesNotHoldAnEndlessSequence) {
  KeyDecoder d;
  // The overlong sequence yields one unknown key and its digits do not leak out as typed
  // characters. The q that follows is decoded normally.
  const std::vector<Key> keys = d.feed("\x1b[" + std::string(100, '1'));
  EXPECT_EQ(keys, std::vector<Key>{code(Code::Other)});
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.feed("q"), std::vector<Key>{ch(U'q')});
}

}  // namespace
}  // namespace korvex_viewer::terminal
