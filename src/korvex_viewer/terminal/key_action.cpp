// The key table. The source count is read under its lock; the selection is
// an atomic written after the lock is released, like every other writer.
#include "korvex_viewer/terminal/key_action.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace korvex_viewer::terminal {

void apply_key(const Key& key, HttpShared& shared) {
  using Code = Key::Code;
  const bool is_char = key.code == Code::Char;
  if (key.code == Code::Esc || (is_char && key.ctrl && (key.ch == U'c' || key.ch == U'd')) ||
      (is_char && (key.ch == U'q' || key.ch == U'Q'))) {
    shared.quit.store(true);
    return;
  }
  if (is_char && (key.ch == U'n' || key.ch == U'N')) {
    shared.skip.store(true);
    return;
  }
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(shared.sources_mu);
    count = shared.sources.size();
  }
  if (count == 0) return;
  const std::size_t current = std::min(shared.selected.load(), count - 1);
  std::size_t next = current;
  if (key.code == Code::Left) {
    next = (current + count - 1) % count;
  } else if (key.code == Code::Right || key.code == Code::Tab || (is_char && key.ch == U' ')) {
    next = (current + 1) % count;
  } else if (is_char && key.ch >= U'1' && key.ch <= U'9') {
    const std::size_t wanted = key.ch - U'1';
    if (wanted < count) next = wanted;
  }
  shared.selected.store(next);
}

}  // namespace korvex_viewer::terminal
