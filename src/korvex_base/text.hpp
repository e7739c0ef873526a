// Shared text conventions: quoted strings with escapes, integer parsing with
// its fixed error texts, Unicode White_Space trimming and UTF-8 validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

namespace korvex_base {

// `"a\"b"`: the text in double quotes; backslash, double quote, \t \r \n \0
// escaped by name, other characters that would not show as themselves
// (`shows_escaped`) and invalid UTF-8 bytes as \u{1b} / \x80-style escapes.
std::string quoted(std::string_view s);

// Whether quoted() writes the character as an escape: C0, DEL and C1
// controls, the line and paragraph separators, and the invisible and
// direction-changing format characters (U+200B zero width space, U+202E
// right-to-left override, U+FEFF, and the rest of Unicode's Cf).
bool shows_escaped(char32_t c);

// Whether quoted() would escape anything in the text: a byte that is not
// UTF-8, a '"', a backslash or a character `shows_escaped` names.
bool needs_escapes(std::string_view s);

// The text itself when it is non-empty, needs no escapes and holds no
// (Unicode) white space and no '='; otherwise quoted(s). How log lines and
// error texts show a text the caller gave.
std::string quoted_if_needed(std::string_view s);

// `'text'` when nothing in it needs an escape, else quoted(s): for texts
// that name a caller's text in single quotes, so that no control or
// invisible character reaches a terminal raw.
std::string single_quoted(std::string_view s);

// A text from elsewhere (a peer's message, a status's details, another
// program's answer) shown inside one of our own texts, in place and without
// quotes: the text itself when it holds no character `shows_escaped` names
// and no byte that is not UTF-8, so an ordinary message keeps every byte;
// otherwise each such character as quoted() writes it (\n, \u{1b}, \x80)
// and each backslash doubled, so the form reads back unambiguously. What
// comes out needs nothing escaped, so a second pass changes nothing.
std::string escaped_in_place(std::string_view s);

// What starts each line after the first of a multi-line text shown by
// escaped_lines; nothing this system writes starts a line with it.
inline constexpr std::string_view kContinuationPrefix = "  | ";

// A multi-line text another program's own code wrote (an environment's
// traceback) shown inside one of ours: as escaped_in_place, except that a
// line feed stays a line break and the line after it starts with
// kContinuationPrefix (without its trailing space when that line is empty),
// so the text stays readable but none of its lines passes for one of ours.
// A line that already starts so is left as it is: a second pass changes
// nothing.
std::string escaped_lines(std::string_view s);

// The text without the terminal control sequences in it: CSI (ESC '[' or
// U+009B, parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final
// byte 0x40-0x7E: colours, cursor moves, erasing) and OSC (ESC ']' or U+009D,
// up to BEL, ESC '\' or U+009C: window titles, links). A CSI that another
// byte breaks off ends before that byte, as a terminal ends it; an OSC never
// terminated loses only its introducer. Everything else is kept byte for
// byte, an ESC that starts neither included.
std::string without_terminal_sequences(std::string_view s);

// Another program's captured output (a build log, a container's log) shown
// inside one of our texts: without its terminal control sequences, without
// the carriage returns that end a line (a progress line's), and with
// whatever else would act on a terminal escaped as escaped_in_place writes
// it, line feeds excepted: they stay line breaks, so the output reads as it
// did, and no colour, cursor move or title reaches the reader's terminal.
std::string shown_output(std::string_view s);

// How much of another party's text a log line or an error shows, in bytes:
// a handshake's names, a request id, a refusal. Enough for any honest one;
// a peer that sends megabytes does not get megabytes into every log line.
inline constexpr std::size_t kShownTextLimit = 1000;

// The same bound for a peer's error message, which may carry a whole
// traceback from the other side: long enough for a deep one.
inline constexpr std::size_t kShownMessageLimit = 65536;

// The text itself when it is at most `limit` bytes; otherwise as much of its
// start as fits in `limit` bytes, cut where a UTF-8 character (or a byte
// that is not UTF-8) ends, followed by the mark "… (N more bytes)", N being
// exactly the bytes left out. Cut first, escape after: what escaping adds
// is not counted, and an escape is never cut in two.
// A text that already ends in such a mark (a peer's cut message, relayed by
// another peer inside its own) keeps it: what comes before the mark is cut
// to `limit` bytes and the new mark counts the earlier count plus the bytes
// cut now (stopping at the largest 64-bit count), so the reader always
// learns how much of the first text is missing. Such a text whose part
// before the mark fits is left whole, so cutting twice changes nothing.
std::string shortened(std::string_view s, std::size_t limit = kShownTextLimit);

// Another party's list of texts joined by ", ", each cut by shortened() and
// then shown by `show` (quoted, quoted_if_needed, ...). Once what is shown
// has reached `limit` bytes the remaining items are left out, with the mark
// "… (N more items)": a peer's long list is bounded as its long text is.
template <typename Range, typename Show>
std::string shown_list(const Range& items, Show&& show, std::size_t limit = kShownTextLimit) {
  std::string out;
  std::size_t shown = 0;
  std::size_t total = 0;
  for (const auto& item : items) {
    ++total;
    if (out.size() >= limit) continue;
    if (shown > 0) out += ", ";
    out += show(shortened(std::string_view(item), limit));
    ++shown;
  }
  if (shown < total) out += "\u2026 (" + std::to_string(total - shown) + " more items)";
  return out;
}

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct ParseIntError {
  IntErrorKind kind;
};

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string to_string(const ParseIntError& e);

namespace detail {
tl::expected<std::uint64_t, ParseIntError> parse_magnitude(std::string_view digits, std::uint64_t limit);
}

// Decimal integer with an optional leading '+' (or '-' for signed types); no
// white space is accepted anywhere.
template <typename T>
tl::expected<T, ParseIntError> parse_int(std::string_view s) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (s.empty()) return tl::unexpected(ParseIntError{IntErrorKind::Empty});
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return tl::unexpected(ParseIntError{IntErrorKind::InvalidDigit});
    if (neg && std::is_unsigned_v<T>) return tl::unexpected(ParseIntError{IntErrorKind::InvalidDigit});
  }
  using U = std::make_unsigned_t<T>;
  std::uint64_t limit = neg ? static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<T>::max())) + 1
                            : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  auto mag = detail::parse_magnitude(s, limit);
  if (!mag) {
    if (mag.error().kind == IntErrorKind::PosOverflow && neg)
      return tl::unexpected(ParseIntError{IntErrorKind::NegOverflow});
    return tl::unexpected(mag.error());
  }
  if (neg) return static_cast<T>(static_cast<U>(0) - static_cast<U>(*mag));
  return static_cast<T>(*mag);
}

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes leading and trailing Unicode White_Space (not only ASCII). Invalid
// UTF-8 is left in place.
// ASCII letters compared without case, every other byte as it is (header
// values, host names).
bool ascii_iequal(std::string_view a, std::string_view b);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

struct Utf8Error {
  std::size_t valid_up_to;           // bytes before the bad sequence
  std::optional<std::uint8_t> error_len;  // length of the bad sequence; none when the input ends mid-sequence
};

// "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3".
std::string to_string(const Utf8Error& e);

tl::expected<void, Utf8Error> validate_utf8(std::string_view s);
inline bool is_utf8(std::string_view s) { return validate_utf8(s).has_value(); }

// Decodes one code point of valid UTF-8 at s[i], advancing i.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Invalid UTF-8 sequences replaced by U+FFFD, one per maximal bad prefix.
std::string decode_utf8_lossy(std::string_view bytes);

// Number of code points of valid UTF-8.
std::size_t count_code_points(std::string_view s);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace korvex_base
