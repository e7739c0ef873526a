// Turns the bytes a terminal sends in raw mode into key presses. A lone ESC
// is the Esc key only once no further byte follows within a short wait;
// otherwise it starts an escape sequence (arrows are ESC "[C" / ESC "OC").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvex_viewer::terminal {

struct Key {
  enum class Code : std::uint8_t { Char, Esc, Left, Right, Up, Down, Tab, Enter, Backspace, Other };

  Code code = Code::Other;
  char32_t ch = 0;  // for Char: the character, lower case for Ctrl+letter
  bool ctrl = false;
  bool alt = false;

  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  // Keys completed by these bytes; a partial sequence waits for more.
  std::vector<Key> feed(std::string_view bytes);

  // Whether bytes of an unfinished sequence are held.
  bool pending() const { return !held_.empty(); }

  // No more bytes came in time: a held lone ESC is the Esc key, any other
  // unfinished sequence is an unknown key.
  std::vector<Key> timeout();

 private:
  // Decodes one key from the front of held_; false when more bytes are needed.
  bool take_one(std::vector<Key>& out);

  std::vector<std::uint8_t> held_;
};

}  // namespace korvex_viewer::terminal
