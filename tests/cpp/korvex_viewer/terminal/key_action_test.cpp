/*
 * Checks how a decoded key changes the state in HttpShared. Each case builds its own state, passes
 * one key to apply_key and reads back the selected index and the quit and skip flags. Key decoding
 * is not involved, since the keys are built by hand.
 */
#include "korvex_viewer/terminal/key_action.hpp"

#include <gtest/gtest.h>

namespace korvex_viewer::terminal {
namespace {

using Code = Key::Code;

Key ch(char32_t c, bool ctrl = false) { return Key{Code::Char, c, ctrl, false}; }
Key code(Code c) { return Key{c, 0, false, false}; }

TEST(KeyAction, MovesTheSelectionAmongThreeSources) {
  struct Case {
    Key key;
    std::size_t selected;
  };
  // The selection starts at 0, so Left wraps round to 2. Digits count from one: 3 picks index 2,
  // while 9 has no source and changes nothing. Space and Tab step forward as Right does.
  const Case cases[] = {{code(Code::Left), 2}, {code(Code::Right), 1}, {ch(U'3'), 2}, {ch(U'9'), 0},
                        {ch(U' '), 1},         {code(Code::Tab), 1},   {ch(U'c'), 0}, {code(Code::Up), 0}};
  for (const Case& c : cases) {
    auto shared = HttpShared::create(true);
    shared->sources = {"a", "b", "c"};
    apply_key(c.key, *shared);
    EXPECT_EQ(shared->selected.load(), c.selected);
    EXPECT_FALSE(shared->quit.load());
    EXPECT_FALSE(shared->skip.load());
  }
}

TEST(KeyAction, AnyOtherKeyClampsASelectionPastTheEnd) {
  auto shared = HttpShared::create(true);
  shared->sources = {"a", "b"};
  // Index 7 with two sources must come back as 1, the last valid index, even though Enter does not
  // move the selection.
  shared->selected = 7;
  apply_key(code(Code::Enter), *shared);
  EXPECT_EQ(shared->selected.load(), 1u);
}

TEST(KeyAction, QuitAndSkipKeys) {
  struct Case {
    Key key;
    bool quit, skip;
  };
  // C and D quit only together with Ctrl; the plain letters at the end guard against ignoring the
  // modifier.
  const Case cases[] = {{code(Code::Esc), true, false}, {ch(U'c', true), true, false}, {ch(U'd', true), true, false},
                        {ch(U'q'), true, false},        {ch(U'Q'), true, false},       {ch(U'n'), false, true},
                        {ch(U'N'), false, true},        {ch(U'c'), false, false},      {ch(U'd'), false, false}};
  for (const Case& c : cases) {
    auto shared = HttpShared::create(true);  // no sources: selection keys do nothing
    apply_key(c.key, *shared);
    EXPECT_EQ(shared->quit.load(), c.quit);
    EXPECT_EQ(shared->skip.load(), c.skip);
    EXPECT_EQ(shared->selected.load(), 0u);
  }
}

}  // namespace
}  // namespace korvex_viewer::terminal
