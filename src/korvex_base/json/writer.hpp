// JSON text out: the one number layout, string escaping and the compact and
// indented forms every writer of the system uses, so equal values always
// come out as identical bytes.
#pragma once

#include <string>
#include <string_view>

#include "korvex_base/json/value.hpp"

namespace korvex_base::json {

// Shortest round trip. Plain notation when the first digit's decimal exponent
// is -5..15, whole values with ".0" ("100.0", "0.00001", "-0.0"); otherwise
// exponent notation with a sign ("1e+16", "1.5e-7"). Non-finite: "null".
std::string float_json_text(double v);
void write_float(std::string& out, double v);

// Between double quotes; escapes only `"`, `\` and characters below U+0020
// (\b \t \n \f \r by name, others as lower-case \u00xx). "/" and non-ASCII
// are written as they are.
void write_string(std::string& out, std::string_view s);

enum class KeyOrder { AsHeld, Sorted };

// No white space at all. Sorted orders members by the bytes of their keys.
void write_compact(std::string& out, const Value& v, KeyOrder order = KeyOrder::AsHeld);
std::string to_compact(const Value& v, KeyOrder order = KeyOrder::AsHeld);

// Members sorted by key bytes; every member and element on its own line,
// two blanks per level, ": " after a key, "{}" and "[]" when empty, no line
// feed after the last bracket.
std::string to_indented(const Value& v);

}  // namespace korvex_base::json
