/*
 * Builds the failure texts of typed record reading and ties the invalid-type text to a reader
 * position. The text builders are pure functions: found_text describes a parsed value,
 * expected_names renders a list of names, and the rest place such pieces in fixed sentences.
 * invalid_type_error also moves the reader, because the error position comes from how far it has
 * read.
 */
#include "korvex_base/json/record.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"

namespace korvex_base::json {

std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", *v.as_bool());
    case Kind::UInt: return fmt::format("integer `{}`", std::get<std::uint64_t>(v.data));
    case Kind::Int: return fmt::format("integer `{}`", std::get<std::int64_t>(v.data));
    case Kind::Float: return fmt::format("floating point `{}`", float_text_point(std::get<double>(v.data)));
    case Kind::String: return "string " + quoted(*v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// An empty list gets its own ending, so the text does not come out as "expected nothing" from
// expected_names.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(expected));
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(expected));
}

// Call it with the reader still in front of the unwanted value. With "[1,2]" and expected "a
// string" the result is "invalid type: sequence, expected a string", placed just after the "[".
Error invalid_type_error(Reader& reader, std::string_view expected) {
  auto token = reader.peek();
  if (!token) return token.error();
  if (*token == Token::Array || *token == Token::Object) {
    // Opening the container moves the position past the bracket without reading its content. It
    // stays open afterwards, so the caller should return the error and not read on as if the value
    // had been consumed.
    auto opened = *token == Token::Array ? reader.begin_array() : reader.begin_object();
    if (!opened) return opened.error();
    return reader.error_here(invalid_type(*token == Token::Array ? "sequence" : "map", expected));
  }
  // Reading the scalar first puts the error position after its last byte.
  auto value = reader.read_value();
  if (!value) return value.error();
  return reader.error_here(invalid_type(found_text(*value), expected));
}

}  // namespace korvex_base::json
