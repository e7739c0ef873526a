// Pull reader over JSON text (RFC 8259, UTF-8). The caller walks the document
// value by value, so record readers see keys in document order and decide
// themselves what a repeated or unknown key means. Every error carries the
// line and column where reading stopped.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_base::json {

// The JSON type of the next value, known from its first byte.
enum class Token { Null, Bool, Number, String, Array, Object };

// What an object does with a key it has already seen: fail with
// "duplicate field `{key}`", or keep the later value.
enum class DuplicateKeys { Error, LastWins };

class Reader {
 public:
  // Opening an array or object takes one unit of the budget and closing it
  // gives the unit back; an opening that would leave none fails with
  // "recursion limit exceeded", so at most budget - 1 levels nest.
  explicit Reader(std::string_view text, std::size_t nesting_budget = 128);

  // The next value's type, after white space; nothing is consumed.
  tl::expected<Token, Error> peek();

  tl::expected<void, Error> read_null();
  tl::expected<bool, Error> read_bool();
  // A Value of kind UInt, Int or Float: "-0", fractions, exponents and
  // integers beyond 64 bits are floats; a float beyond the double range fails.
  tl::expected<Value, Error> read_number();
  tl::expected<std::string, Error> read_string();

  // begin_array, then next_element before each element: true when one
  // follows (the caller reads it), false once the closing bracket is read.
  tl::expected<void, Error> begin_array();
  tl::expected<bool, Error> next_element();

  // begin_object, then next_key before each member: the key with its colon
  // read (the caller reads the value), or none once the closing brace is read.
  tl::expected<void, Error> begin_object(DuplicateKeys duplicates = DuplicateKeys::LastWins);
  tl::expected<std::optional<std::string>, Error> next_key();

  // The whole next value. Under LastWins a repeated key keeps the position
  // of its first occurrence and the value of its last.
  tl::expected<Value, Error> read_value(DuplicateKeys duplicates = DuplicateKeys::LastWins);
  tl::expected<void, Error> skip_value();

  // Only white space may follow the document: else "trailing characters".
  tl::expected<void, Error> finish();

  // An error at the current position (just after the last byte read).
  Error error_here(std::string message) const;
  // An error just after the closing quote of the key next_key returned last,
  // where a record reader reports a key it has already seen.
  Error error_after_key(std::string message) const { return error_at(key_end_, std::move(message)); }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    DuplicateKeys duplicates = DuplicateKeys::LastWins;
    std::set<std::string, std::less<>> keys;  // only under DuplicateKeys::Error
  };

  Error error_at(std::size_t consumed, std::string message) const;
  tl::unexpected<Error> fail_at(std::size_t consumed, std::string message) const;
  void skip_ws();
  tl::expected<void, Error> open(char bracket, bool object, DuplicateKeys duplicates);
  void close();
  // Before each element or member: false once `closing` is read, else true
  // with the separating comma (if any) read.
  tl::expected<bool, Error> advance(char closing, std::string_view eof_message);
  tl::expected<void, Error> literal(std::string_view word);
  tl::expected<void, Error> read_string_into(std::string& out);
  tl::expected<unsigned, Error> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  std::size_t budget_;
  std::vector<Frame> frames_;
};

}  // namespace korvex_base::json
