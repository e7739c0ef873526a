/*
 * Parses JSON on demand: the caller asks for one value, element or key at a time, and a single
 * position moves forward through the text. The typed reads skip whitespace, pick the token kind
 * from the next byte, then consume the token or return an error with its position. A container is
 * walked by opening it and alternating next_element or next_key with one value read, until the
 * call reports the end and closes it. A stack of frames tracks the open containers and a budget
 * limits their depth. read_value builds whole trees from these same steps.
 */
#include "korvex_base/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_base::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence a lead byte announces; 0 for bytes that
// cannot start one.
std::size_t utf8_length(unsigned char lead) {
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would pass U+10FFFF, so
  // they get 0 just as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when a decimal literal that the double conversion found out of range
// is too large (rather than too small) in magnitude.
bool overflows(std::string_view literal) {
  // Relies on read_number having checked the syntax. The decimal exponent of the first significant
  // digit decides: "1e400" gives 400 + (1 - 0 - 1) = 400, too large, while "0.001e-400" gives -400
  // + (1 - 3 - 1) = -403, too small.
  std::size_t i = 0;
  if (i < literal.size() && literal[i] == '-') ++i;
  long long int_digits = 0;
  long long first_nonzero = -1;  // position of the first significant digit, counted over all mantissa digits
  long long frac_digits = 0;
  long long count = 0;
  bool in_frac = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      in_frac = true;
      continue;
    }
    if (first_nonzero < 0 && literal[i] != '0') first_nonzero = count;
    ++count;
    if (in_frac)
      ++frac_digits;
    else
      ++int_digits;
  }
  long long exp = 0;
  if (i < literal.size()) {
    ++i;
    bool neg = false;
    if (literal[i] == '+' || literal[i] == '-') neg = literal[i++] == '-';
    // The cap keeps a very long exponent from overflowing the accumulator.
    for (; i < literal.size(); ++i) exp = std::min<long long>(exp * 10 + (literal[i] - '0'), 1'000'000'000LL);
    if (neg) exp = -exp;
  }
  if (first_nonzero < 0) return false;
  // Decimal exponent of the first significant digit.
  return exp + (int_digits - first_nonzero - 1) > 0;
}

}  // namespace

Reader::Reader(std::string_view text, std::size_t nesting_budget) : text_(text), budget_(nesting_budget) {}

Error Reader::error_at(std::size_t consumed, std::string message) const {
  consumed = std::min(consumed, text_.size());
  std::string_view done = text_.substr(0, consumed);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(done.begin(), done.end(), '\n'));
  std::size_t nl = done.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? consumed : consumed - nl - 1;
  return Error{std::move(message), line, column};
}

tl::unexpected<Error> Reader::fail_at(std::size_t consumed, std::string message) const {
  return tl::unexpected(error_at(consumed, std::move(message)));
}

Error Reader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Consumes whitespace but not the token, so it can be repeated freely, and on success text_[pos_]
// is the token's first byte. The kind is a guess from that byte alone: "nope" is reported as Null
// here and refused later by literal.
tl::expected<Token, Error> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a value");
  char c = text_[pos_];
  switch (c) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default:
      if (c == '-' || is_digit(c)) return Token::Number;
      return fail_at(pos_ + 1, "expected value");
  }
}

// Moves pos_ only when the whole word matches. What follows the word is not examined, so in
// "nullx" the "x" is left for the next call to reject.
tl::expected<void, Error> Reader::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return fail_at(text_.size(), "EOF while parsing a value");
    if (text_[pos_ + i] != word[i]) return fail_at(pos_ + i + 1, "expected ident");
  }
  pos_ += word.size();
  return {};
}

tl::expected<void, Error> Reader::read_null() {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (*t != Token::Null) return fail_at(pos_ + 1, "expected `null`");
  return literal("null");
}

tl::expected<bool, Error> Reader::read_bool() {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (*t != Token::Bool) return fail_at(pos_ + 1, "expected a boolean");
  bool value = text_[pos_] == 't';
  auto r = literal(value ? "true" : "false");
  if (!r) return tl::unexpected(r.error());
  return value;
}

// Scans the JSON number grammar first and converts afterwards, because std::from_chars alone would
// accept forms that JSON forbids, such as "01" or "1.". Integers that fit 64 bits stay exact; the
// rest become doubles.
tl::expected<Value, Error> Reader::read_number() {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (*t != Token::Number) return fail_at(pos_ + 1, "expected a number");
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  // A digit is mandatory after the minus sign, the decimal point and the exponent mark.
  auto need_digit = [&]() -> tl::expected<void, Error> {
    if (pos_ >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_at(pos_ + 1, "invalid number");
    return {};
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (auto r = need_digit(); !r) return tl::unexpected(r.error());
  // A leading zero must stand alone in the integer part: "0.5" passes, "05" is refused.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail_at(pos_ + 1, "invalid number");
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (auto r = need_digit(); !r) return tl::unexpected(r.error());
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto r = need_digit(); !r) return tl::unexpected(r.error());
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view lit = text_.substr(start, pos_ - start);
  // An integer too large for 64 bits is no error: 18446744073709551616 fails this conversion and
  // falls through to the double below.
  if (integer) {
    std::string_view digits = negative ? lit.substr(1) : lit;
    std::uint64_t mag = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (!negative) return Value(mag);
      // "-0" has no integer reading of its own: it is the float -0.0.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // The limit is 2^63, one more than the largest int64_t, so that -9223372036854775808 is
      // still exact. Negating in unsigned arithmetic avoids the signed overflow that negating this
      // magnitude as int64_t would cause.
      if (mag != 0 && mag <= kMinMagnitude) {
        Value v;
        v.data = static_cast<std::int64_t>(std::uint64_t{0} - mag);
        return v;
      }
    }
  }
  double f = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  // The same error code covers both directions. Overflow is refused, but a value too small for a
  // double, such as -1e-400, becomes a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(lit)) return fail_at(pos_, "number out of range");
    f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != lit.data() + lit.size()) {
    return fail_at(pos_, "invalid number");
  }
  return Value(f);
}

tl::expected<unsigned, Error> Reader::read_hex4() {
  unsigned cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return fail_at(text_.size(), "EOF while parsing a string");
    // The position advances before the check, so the error column includes the offending byte.
    int h = hex_value(text_[pos_++]);
    if (h < 0) return fail_at(pos_, "invalid escape");
    cp = cp * 16 + static_cast<unsigned>(h);
  }
  return cp;
}

// Expects pos_ on the opening quote, which both callers check, and leaves it just past the closing
// one. Decoded text is appended to out; after an error out may hold a partial string, which the
// callers discard.
tl::expected<void, Error> Reader::read_string_into(std::string& out) {
  ++pos_;  // opening quote
  const std::size_t n = text_.size();
  while (true) {
    // Plain ASCII is copied a run at a time; the loop stops at bytes that need a decision: a
    // quote, a backslash, a control character or a non-ASCII lead.
    const std::size_t run = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= n) return fail_at(n, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t len = utf8_length(c);
      // The lead byte only tells the length, so the whole sequence is checked before copying. The
      // length test comes first, to catch a sequence cut off by the end of the text.
      if (len == 0 || pos_ + len > n || !is_utf8(text_.substr(pos_, len)))
        return fail_at(pos_ + 1, "invalid UTF-8 in string");
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;  // backslash
    if (pos_ >= n) return fail_at(n, "EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hi = read_hex4();
        if (!hi) return tl::unexpected(hi.error());
        unsigned cp = *hi;
        // A code point above U+FFFF is written as two escapes, a leading surrogate then a trailing
        // one. Either half alone is refused, since a surrogate has no valid UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail_at(pos_, "lone leading surrogate in hex escape");
          pos_ += 2;
          auto lo = read_hex4();
          if (!lo) return tl::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return fail_at(pos_, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return fail_at(pos_, "invalid escape");
    }
  }
}

tl::expected<std::string, Error> Reader::read_string() {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (*t != Token::String) return fail_at(pos_ + 1, "expected a string");
  std::string out;
  if (auto r = read_string_into(out); !r) return tl::unexpected(r.error());
  return out;
}

// Shared start of arrays and objects. The frame is pushed only after every check has passed, so a
// failed open leaves the frames and the budget unchanged.
tl::expected<void, Error> Reader::open(char bracket, bool object, DuplicateKeys duplicates) {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (text_[pos_] != bracket) return fail_at(pos_ + 1, fmt::format("expected `{}`", bracket));
  // The last unit is never spent, so a budget of 3 allows two containers open at once. Testing
  // before the decrement also keeps the unsigned budget from wrapping.
  if (budget_ <= 1) return fail_at(pos_ + 1, "recursion limit exceeded");
  --budget_;
  ++pos_;
  Frame f;
  f.object = object;
  f.duplicates = duplicates;
  frames_.push_back(std::move(f));
  return {};
}

// Handing the unit back makes the budget limit depth rather than the total number of containers:
// siblings reuse the same unit.
void Reader::close() {
  frames_.pop_back();
  ++budget_;
}

tl::expected<void, Error> Reader::begin_array() { return open('[', false, DuplicateKeys::LastWins); }

tl::expected<void, Error> Reader::begin_object(DuplicateKeys duplicates) { return open('{', true, duplicates); }

// Common step of next_element and next_key. True means pos_ is at the first byte of an item, which
// the caller must read before calling again; false means the bracket was consumed and the frame
// popped, after which f no longer refers to a live frame.
tl::expected<bool, Error> Reader::advance(char closing, std::string_view eof_message) {
  Frame& f = frames_.back();
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, std::string(eof_message));
  if (text_[pos_] == closing) {
    ++pos_;
    close();
    return false;
  }
  // A comma is required before each item but the first. Seeing the closing bracket right after a
  // comma gets its own error, so "[1,]" is refused while "[]" ends normally above.
  if (!f.first) {
    if (text_[pos_] != ',') return fail_at(pos_ + 1, fmt::format("expected `,` or `{}`", closing));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at(pos_, std::string(eof_message));
    if (text_[pos_] == closing) return fail_at(pos_ + 1, "trailing comma");
  }
  f.first = false;
  return true;
}

tl::expected<bool, Error> Reader::next_element() {
  if (frames_.empty() || frames_.back().object) return fail_at(pos_, "not inside an array");
  return advance(']', "EOF while parsing a list");
}

// Three outcomes: a key with pos_ just past its colon, an empty optional once the object has been
// closed, or an error. The caller must read the member's value before asking for the next key.
tl::expected<std::optional<std::string>, Error> Reader::next_key() {
  if (frames_.empty() || !frames_.back().object) return fail_at(pos_, "not inside an object");
  auto more = advance('}', "EOF while parsing an object");
  if (!more) return tl::unexpected(more.error());
  if (!*more) return std::optional<std::string>{};
  // The frame is looked up only now, because advance pops it when the object ends.
  Frame& f = frames_.back();
  if (text_[pos_] != '"') return fail_at(pos_ + 1, "key must be a string");
  std::string key;
  if (auto r = read_string_into(key); !r) return tl::unexpected(r.error());
  // Offset just past the key's closing quote, taken before whitespace and the colon are consumed.
  key_end_ = pos_;
  if (f.duplicates == DuplicateKeys::Error && !f.keys.insert(key).second)
    return fail_at(pos_, fmt::format("duplicate field `{}`", key));
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing an object");
  if (text_[pos_] != ':') return fail_at(pos_ + 1, "expected `:`");
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

namespace {

// Keeps each key once, at its first position, with its last value. Sorting
// indices keeps this O(n log n) for objects with many members.
void merge_repeated_keys(Object& members) {
  if (members.size() < 2) return;
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability matters: equal keys stay in document order, so each run starts with the first
  // occurrence and ends with the last.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  std::vector<bool> dropped(members.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && members[order[j]].key == members[order[i]].key) ++j;
    if (j - i > 1) {
      any = true;
      // For a:1, b:2, a:3 the order is 0, 2, 1; member 0 takes the value 3 and member 2 is
      // dropped, leaving a:3, b:2.
      members[order[i]].value = std::move(members[order[j - 1]].value);
      for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
    }
    i = j;
  }
  // Without repeats the members are left as they are, which saves rebuilding the list.
  if (!any) return;
  Object kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(members[i]));
  members = std::move(kept);
}

}  // namespace

// Recurses for nested containers, with the depth bounded by the budget that open checks, and
// passes the duplicate rule down to each level. An error abandons the partly built tree and leaves
// the frames of the containers entered so far on the stack, so reading cannot resume from there.
tl::expected<Value, Error> Reader::read_value(DuplicateKeys duplicates) {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  switch (*t) {
    case Token::Null: {
      auto r = read_null();
      if (!r) return tl::unexpected(r.error());
      return Value();
    }
    case Token::Bool: {
      auto r = read_bool();
      if (!r) return tl::unexpected(r.error());
      return Value(*r);
    }
    case Token::Number: return read_number();
    case Token::String: {
      auto r = read_string();
      if (!r) return tl::unexpected(r.error());
      return Value(std::move(*r));
    }
    case Token::Array: {
      if (auto r = begin_array(); !r) return tl::unexpected(r.error());
      Array items;
      while (true) {
        auto more = next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        auto item = read_value(duplicates);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case Token::Object: {
      if (auto r = begin_object(duplicates); !r) return tl::unexpected(r.error());
      Object members;
      while (true) {
        auto key = next_key();
        if (!key) return tl::unexpected(key.error());
        if (!*key) break;
        auto item = read_value(duplicates);
        if (!item) return item;
        members.push_back(Member{std::move(**key), std::move(*item)});
      }
      // In Error mode next_key has already refused any repeat, so there is nothing to merge.
      if (duplicates == DuplicateKeys::LastWins) merge_repeated_keys(members);
      return Value(std::move(members));
    }
  }
  return fail_at(pos_, "expected value");
}

// Parses the value in full and discards it, so malformed content is still reported. Repeated keys
// inside it are tolerated, whatever rule the enclosing object uses.
tl::expected<void, Error> Reader::skip_value() {
  auto v = read_value(DuplicateKeys::LastWins);
  if (!v) return tl::unexpected(v.error());
  return {};
}

// Meant to follow the top-level value: the reads stop right after their own token, so leftover
// text such as the "2" in "1 2" is noticed only here.
tl::expected<void, Error> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail_at(pos_ + 1, "trailing characters");
  return {};
}

}  // namespace korvex_base::json
