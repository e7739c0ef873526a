// The texts of typed record reading over JSON ("missing field `k`",
// "invalid type: integer `5`, expected a string", ...), built in one place so
// every record reader of the system words its failures the same way.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "korvex_base/json/error.hpp"
#include "korvex_base/json/reader.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_base::json {

// {found} of a value: "null", "boolean `true`", "integer `-3`",
// "floating point `2.0`", "string \"a\"", "sequence", "map".
std::string found_text(const Value& v);

// Names each between backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// "struct {name} with {count} elements" ("1 element" for one).
std::string struct_with_elements(std::string_view name, std::size_t count);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> expected);

// The invalid-type error for the reader's next value. A scalar is read so
// the message can show it; an array or object is refused at its bracket.
// A syntax error met on the way is returned instead.
Error invalid_type_error(Reader& reader, std::string_view expected);

}  // namespace korvex_base::json
