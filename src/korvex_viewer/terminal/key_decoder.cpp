// Raw-mode input: control bytes are Ctrl+letter (except Tab, Enter and
// Backspace), ESC starts CSI ("[") or SS3 ("O") sequences or marks Alt+key,
// and multi-byte UTF-8 characters stay one key.
#include "korvex_viewer/terminal/key_decoder.hpp"

#include <algorithm>

namespace korvex_viewer::terminal {

namespace {

using Code = Key::Code;

constexpr std::size_t kMaxSequence = 64;

Key plain(Code code) { return Key{code, 0, false, false}; }

Key character(char32_t c) { return Key{Code::Char, c, false, false}; }

// Keys a single byte below 0x80 stands for.
Key byte_key(std::uint8_t b) {
  switch (b) {
    case 0x09:
      return plain(Code::Tab);
    case 0x0d:
    case 0x0a:
      return plain(Code::Enter);
    case 0x7f:
    case 0x08:
      return plain(Code::Backspace);
    case 0x00:
      return Key{Code::Char, U' ', true, false};
    default:
      break;
  }
  if (b < 0x20) {
    if (b <= 0x1a) return Key{Code::Char, static_cast<char32_t>(U'a' + b - 1), true, false};
    return Key{Code::Other, 0, true, false};
  }
  return character(b);
}

std::size_t utf8_length(std::uint8_t lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

Key csi_key(std::uint8_t final, bool ctrl, bool alt) {
  Key k = plain(Code::Other);
  switch (final) {
    case 'A':
      k.code = Code::Up;
      break;
    case 'B':
      k.code = Code::Down;
      break;
    case 'C':
      k.code = Code::Right;
      break;
    case 'D':
      k.code = Code::Left;
      break;
    default:
      break;
  }
  k.ctrl = ctrl;
  k.alt = alt;
  return k;
}

}  // namespace

bool KeyDecoder::take_one(std::vector<Key>& out) {
  const std::uint8_t b = held_[0];
  if (b != 0x1b) {
    std::size_t n = 1;
    if (b >= 0x80) {
      n = utf8_length(b);
      if (held_.size() < n) return false;
      bool valid = n > 1;
      char32_t c = n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
      for (std::size_t i = 1; i < n && valid; ++i) {
        valid = (held_[i] & 0xc0) == 0x80;
        c = (c << 6) | (held_[i] & 0x3f);
      }
      if (!valid) n = 1;
      out.push_back(valid ? character(c) : plain(Code::Other));
    } else {
      out.push_back(byte_key(b));
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  if (held_.size() < 2) return false;
  const std::uint8_t second = held_[1];
  if (second == '[' || second == 'O') {
    // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte
    // 0x40-0x7E. SS3: exactly one final byte.
    std::size_t i = 2;
    if (second == '[') {
      while (i < held_.size() && held_[i] >= 0x20 && held_[i] <= 0x3f) ++i;
    }
    if (i >= held_.size()) return false;
    const std::uint8_t final = held_[i];
    bool ctrl = false, alt = false;
    if (second == '[') {
      // "1;5C": the modifier parameter is 1 + bits (2 Alt, 4 Ctrl).
      const std::string_view params(reinterpret_cast<const char*>(held_.data() + 2), i - 2);
      const std::size_t semi = params.find(';');
      if (semi != std::string_view::npos && semi + 1 < params.size()) {
        int mod = 0;
        for (char c : params.substr(semi + 1)) {
          if (c < '0' || c > '9' || mod > 1000) break;
          mod = mod * 10 + (c - '0');
        }
        if (mod > 1) {
          alt = ((mod - 1) & 2) != 0;
          ctrl = ((mod - 1) & 4) != 0;
        }
      }
    }
    out.push_back(final >= 0x40 && final <= 0x7e ? csi_key(final, ctrl, alt) : plain(Code::Other));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i + 1));
    return true;
  }
  if (second == 0x1b) {
    // ESC ESC: the first is a key of its own.
    out.push_back(plain(Code::Esc));
    held_.erase(held_.begin());
    return true;
  }
  // ESC then a key: that key with Alt.
  held_.erase(held_.begin());
  const std::size_t before = out.size();
  if (!take_one(out)) {
    held_.insert(held_.begin(), 0x1b);
    return false;
  }
  for (std::size_t k = before; k < out.size(); ++k) out[k].alt = true;
  return true;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  std::vector<Key> out;
  while (!held_.empty() && take_one(out)) {
  }
  // A sequence that never ends is not a key; do not hold input without bound.
  if (held_.size() > kMaxSequence) {
    out.push_back(plain(Code::Other));
    held_.clear();
  }
  return out;
}

std::vector<Key> KeyDecoder::timeout() {
  std::vector<Key> out;
  if (held_.empty()) return out;
  if (held_.size() == 1 && held_[0] == 0x1b) {
    out.push_back(plain(Code::Esc));
  } else {
    out.push_back(plain(Code::Other));
  }
  held_.clear();
  return out;
}

}  // namespace korvex_viewer::terminal
