#include "korvex_base/text.hpp"

#include <fmt/format.h>

#include "korvex_base/saturating.hpp"

namespace korvex_base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or a Utf8Error-style failure
// (error_len 0 means the input ended mid-sequence).
struct Step {
  std::size_t len;      // > 0 on success
  std::uint8_t bad;     // bad sequence length when len == 0; 0 = incomplete
};

Step utf8_step(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c0 = b(i);
  if (c0 < 0x80) return {1, 0};
  std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (i + 1 >= n) return {0, 0};
    return cont(i + 1) ? Step{2, 0} : Step{0, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (i + 1 >= n) return {0, 0};
    std::uint8_t c1 = b(i + 1);
    bool ok1 = (c0 == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
               : (c0 == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                              : (c1 & 0xC0) == 0x80;
    if (!ok1) return {0, 1};
    if (i + 2 >= n) return {0, 0};
    return cont(i + 2) ? Step{3, 0} : Step{0, 2};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (i + 1 >= n) return {0, 0};
    std::uint8_t c1 = b(i + 1);
    bool ok1 = (c0 == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
               : (c0 == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                              : (c1 & 0xC0) == 0x80;
    if (!ok1) return {0, 1};
    if (i + 2 >= n) return {0, 0};
    if (!cont(i + 2)) return {0, 2};
    if (i + 3 >= n) return {0, 0};
    return cont(i + 3) ? Step{4, 0} : Step{0, 3};
  }
  return {0, 1};
}

}  // namespace

std::string to_string(const ParseIntError& e) {
  switch (e.kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

namespace detail {
tl::expected<std::uint64_t, ParseIntError> parse_magnitude(std::string_view digits, std::uint64_t limit) {
  // Digits are checked one at a time and overflow is reported where it
  // happens, so "99999999999999999999x" is too large, not an invalid digit.
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return tl::unexpected(ParseIntError{IntErrorKind::InvalidDigit});
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (limit - d) / 10) return tl::unexpected(ParseIntError{IntErrorKind::PosOverflow});
    v = v * 10 + d;
  }
  return v;
}
}  // namespace detail

bool shows_escaped(char32_t c) {
  // C0, DEL and C1 controls, and the format characters (Unicode's Cf) with
  // the line and paragraph separators: each moves, hides or reorders what
  // follows it, or shows as nothing at all.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xAD) return false;
  return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 ||
         c == 0x891 || c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

namespace {

// Appends s with what quoted() escapes in it escaped: '"' only where the
// text goes between quotes, and line feeds unless `keep_lf`.
void append_escaped(std::string& out, std::string_view s, bool keep_lf, bool in_quotes) {
  std::size_t i = 0;
  while (i < s.size()) {
    Step st = utf8_step(s, i);
    if (st.len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(s[i]));
      ++i;
      continue;
    }
    std::size_t next = i;
    const char32_t c = next_code_point(s, next);
    switch (c) {
      case '"':
        if (in_quotes)
          out += "\\\"";
        else
          out.push_back('"');
        break;
      case '\\': out += "\\\\"; break;
      case '\n':
        if (keep_lf)
          out.push_back('\n');
        else
          out += "\\n";
        break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (shows_escaped(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(s.substr(i, next - i));
    }
    i = next;
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s, /*keep_lf=*/false, /*in_quotes=*/true);
  out.push_back('"');
  return out;
}

bool needs_escapes(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (utf8_step(s, i).len == 0) return true;
    const char32_t c = next_code_point(s, i);
    if (c == '"' || c == '\\' || shows_escaped(c)) return true;
  }
  return false;
}

std::string quoted_if_needed(std::string_view s) {
  bool plain = !s.empty() && !needs_escapes(s);
  for (std::size_t i = 0; plain && i < s.size();) {
    const char32_t c = next_code_point(s, i);
    plain = c != '=' && !is_unicode_whitespace(c);
  }
  return plain ? std::string(s) : quoted(s);
}

std::string single_quoted(std::string_view s) {
  if (needs_escapes(s)) return quoted(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  out.append(s);
  out.push_back('\'');
  return out;
}

namespace {

// Whether escaped_in_place / escaped_lines change the text: a byte that is
// not UTF-8 or a character shows_escaped names (a line feed only when
// `keep_lf` is false).
bool needs_shown_escapes(std::string_view s, bool keep_lf) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (utf8_step(s, i).len == 0) return true;
    const char32_t c = next_code_point(s, i);
    if (shows_escaped(c) && !(keep_lf && c == '\n')) return true;
  }
  return false;
}

}  // namespace

std::string escaped_in_place(std::string_view s) {
  if (!needs_shown_escapes(s, false)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  append_escaped(out, s, /*keep_lf=*/false, /*in_quotes=*/false);
  return out;
}

std::string escaped_lines(std::string_view s) {
  const bool escape = needs_shown_escapes(s, true);
  if (!escape && s.find('\n') == std::string_view::npos) return std::string(s);
  const std::string_view bare_prefix = kContinuationPrefix.substr(0, kContinuationPrefix.size() - 1);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = s.find('\n', start);
    const std::string_view line = s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (start > 0 && !line.starts_with(bare_prefix)) out += line.empty() ? bare_prefix : kContinuationPrefix;
    if (escape)
      append_escaped(out, line, /*keep_lf=*/true, /*in_quotes=*/false);
    else
      out.append(line);
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

namespace {

// The introducer of a control sequence at s[i]: its kind and length, the
// 7-bit form (ESC and a letter) or the C1 character in UTF-8.
enum class Introducer { None, Csi, Osc };

Introducer introducer_at(std::string_view s, std::size_t i, std::size_t& len) {
  if (i + 1 >= s.size()) return Introducer::None;
  const char a = s[i], b = s[i + 1];
  len = 2;
  if (a == '\x1b' && b == '[') return Introducer::Csi;
  if (a == '\x1b' && b == ']') return Introducer::Osc;
  if (a == '\xc2' && b == '\x9b') return Introducer::Csi;
  if (a == '\xc2' && b == '\x9d') return Introducer::Osc;
  return Introducer::None;
}

// Where an OSC's string that starts at s[i] ends (past its terminator), or
// npos when nothing terminates it.
std::size_t osc_end(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == '\x07') return i + 1;
    if (i + 1 < s.size() && ((s[i] == '\x1b' && s[i + 1] == '\\') || (s[i] == '\xc2' && s[i + 1] == '\x9c')))
      return i + 2;
  }
  return std::string_view::npos;
}

}  // namespace

std::string without_terminal_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const Introducer kind = introducer_at(s, i, len);
    if (kind == Introducer::None) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    i += len;
    if (kind == Introducer::Csi) {
      while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
      while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
      if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
      continue;
    }
    const std::size_t end = osc_end(s, i);
    if (end != std::string_view::npos) i = end;
  }
  return out;
}

std::string shown_output(std::string_view s) {
  const std::string bare = without_terminal_sequences(s);
  std::string lines;
  lines.reserve(bare.size());
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (bare[i] == '\r') {
      std::size_t j = i;
      while (j < bare.size() && bare[j] == '\r') ++j;
      if (j == bare.size() || bare[j] == '\n') {
        i = j - 1;
        continue;
      }
    }
    lines.push_back(bare[i]);
  }
  if (!needs_shown_escapes(lines, /*keep_lf=*/true)) return lines;
  std::string out;
  out.reserve(lines.size() + 16);
  append_escaped(out, lines, /*keep_lf=*/true, /*in_quotes=*/false);
  return out;
}

namespace {

constexpr std::string_view kMarkOpen = "\u2026 (";
constexpr std::string_view kMarkClose = " more bytes)";

struct TrailingMark {
  std::size_t at;        // where the mark starts
  std::uint64_t count;   // the bytes it says were left out
};

// The mark shortened() writes, when `s` ends in one: "… (N more bytes)" with
// N written as shortened() writes it (no sign, no leading zero, not 0, within
// 64 bits). Anything else that merely looks like one is ordinary text.
std::optional<TrailingMark> trailing_mark(std::string_view s) {
  if (!s.ends_with(kMarkClose)) return std::nullopt;
  const std::string_view head = s.substr(0, s.size() - kMarkClose.size());
  std::size_t digits_at = head.size();
  while (digits_at > 0 && head[digits_at - 1] >= '0' && head[digits_at - 1] <= '9') --digits_at;
  const std::string_view digits = head.substr(digits_at);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  if (!head.substr(0, digits_at).ends_with(kMarkOpen)) return std::nullopt;
  const auto count = parse_int<std::uint64_t>(digits);
  if (!count) return std::nullopt;
  return TrailingMark{digits_at - kMarkOpen.size(), *count};
}

}  // namespace

std::string shortened(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // A text cut before (a peer's message relayed by a second peer) keeps its
  // mark, so the reader still learns how much of the first text is missing.
  std::string_view body = s;
  std::uint64_t earlier = 0;
  if (const auto mark = trailing_mark(s)) {
    body = s.substr(0, mark->at);
    if (body.size() <= limit) return std::string(s);
    earlier = mark->count;
  }
  std::size_t kept = 0;
  while (kept < body.size()) {
    const Step st = utf8_step(body, kept);
    // A byte that is not UTF-8 stands alone; so does the start of a
    // sequence the text ends in the middle of.
    const std::size_t len = st.len == 0 ? 1 : st.len;
    if (kept + len > limit) break;
    kept += len;
  }
  const std::uint64_t left_out = saturating_add<std::uint64_t>(earlier, body.size() - kept);
  std::string out(body.substr(0, kept));
  out += fmt::format("{}{}{}", kMarkOpen, left_out, kMarkClose);
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Step st = utf8_step(s, i);
    if (st.len == 0) break;
    std::size_t j = i;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    Step st = utf8_step(s, start);
    if (st.len != end - start) break;
    std::size_t j = start;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_string(const Utf8Error& e) {
  if (e.error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

tl::expected<void, Utf8Error> validate_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Step st = utf8_step(s, i);
    if (st.len == 0) {
      if (st.bad == 0) return tl::unexpected(Utf8Error{i, std::nullopt});
      return tl::unexpected(Utf8Error{i, st.bad});
    }
    i += st.len;
  }
  return {};
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
  char32_t c0 = b(i);
  if (c0 < 0x80) {
    i += 1;
    return c0;
  }
  if (c0 < 0xE0) {
    char32_t c = ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return c;
  }
  if (c0 < 0xF0) {
    char32_t c = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return c;
  }
  char32_t c = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return c;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto valid = validate_utf8(bytes);
    if (valid) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, valid.error().valid_up_to));
    out += "\xEF\xBF\xBD";
    if (!valid.error().error_len) break;  // the input ends inside a sequence
    bytes.remove_prefix(valid.error().valid_up_to + *valid.error().error_len);
  }
  return out;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<std::uint8_t>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace korvex_base
