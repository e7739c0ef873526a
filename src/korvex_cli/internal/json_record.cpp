/*
 * Reads JSON straight from a pull reader into the caller's variables, driven by a table of fields.
 * A document call starts the reader, a record call picks the object or array form by peeking at
 * the next token, and each field's callback consumes its own value, which may be a nested record
 * or list. The first error ends the read, so variables filled before it keep their new values.
 */
#include "korvex_cli/internal/json_record.hpp"

#include <optional>

#include "korvex_base/json/record.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_cli::internal {
namespace json = korvex_base::json;

namespace {

tl::unexpected<json::Error> fail(json::Error e) { return tl::unexpected(std::move(e)); }

// Only an optional field accepts null here, leaving its target untouched; for the other two kinds
// null goes to f.read, which decides.
Read read_field_value(json::Reader& r, const Field& f) {
  if (f.presence == Presence::Optional) {
    auto t = r.peek();
    if (!t) return fail(t.error());
    if (*t == json::Token::Null) return r.read_null();
  }
  return f.read(r);
}

Read read_array_form(json::Reader& r, std::string_view name, std::span<const Field> fields) {
  if (auto b = r.begin_array(); !b) return fail(b.error());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (*more) {
      if (auto v = read_field_value(r, fields[i]); !v) return v;
      continue;
    }
    // The array ended early: the rest take none or their default up to the
    // first required field.
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (fields[j].presence == Presence::Required) {
        // j is the place of the first required field left, not the number of elements read: with
        // fields required, optional, required, an array of one element reports length 2.
        return fail(r.error_here(json::invalid_length(j, json::struct_with_elements(name, fields.size()))));
      }
      if (fields[j].presence == Presence::Defaulted) fields[j].fill_default();
    }
    return {};
  }
  auto more = r.next_element();
  if (!more) return fail(more.error());
  // The fields are used up, so a further element fails instead of being skipped as an unknown key
  // would be.
  if (*more) return fail(r.error_here("trailing characters"));
  return {};
}

Read read_object_form(json::Reader& r, std::span<const Field> fields) {
  if (auto b = r.begin_object(json::DuplicateKeys::LastWins); !b) return fail(b.error());
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == **key) {
        index = i;
        break;
      }
    }
    if (!index) {
      if (auto s = r.skip_value(); !s) return fail(s.error());
      continue;
    }
    // A repeat of a known key fails before its second value is read; a repeated unknown key was
    // already skipped above.
    if (seen[*index]) return fail(r.error_after_key(json::duplicate_field(fields[*index].key)));
    if (auto v = read_field_value(r, fields[*index]); !v) return v;
    seen[*index] = true;
  }
  // Absent fields are settled in table order, so with two required ones absent the error names the
  // first in the table.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (fields[i].presence == Presence::Required) return fail(r.error_here(json::missing_field(fields[i].key)));
    if (fields[i].presence == Presence::Defaulted) fields[i].fill_default();
  }
  return {};
}

}  // namespace

Read read_record(json::Reader& r, std::string_view name, std::span<const Field> fields) {
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t == json::Token::Object) return read_object_form(r, fields);
  if (*t == json::Token::Array) return read_array_form(r, name, fields);
  return fail(json::invalid_type_error(r, "struct " + std::string(name)));
}

Read read_text(json::Reader& r, std::string& out) {
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t != json::Token::String) return fail(json::invalid_type_error(r, "a string"));
  auto s = r.read_string();
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

Read read_u64(json::Reader& r, std::uint64_t& out) {
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t != json::Token::Number) return fail(json::invalid_type_error(r, "u64"));
  auto n = r.read_number();
  if (!n) return fail(n.error());
  if (n->kind() == json::Kind::UInt) {
    out = std::get<std::uint64_t>(n->data);
    return {};
  }
  // An Int is a number of the right sort but not one accepted as a u64, so it is an invalid value;
  // other kinds left here are an invalid type.
  if (n->kind() == json::Kind::Int) return fail(r.error_here(json::invalid_value(json::found_text(*n), "u64")));
  return fail(r.error_here(json::invalid_type(json::found_text(*n), "u64")));
}

Read read_bool(json::Reader& r, bool& out) {
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t != json::Token::Bool) return fail(json::invalid_type_error(r, "a boolean"));
  auto b = r.read_bool();
  if (!b) return fail(b.error());
  out = *b;
  return {};
}

// The callback must consume exactly one value, since next_element is called straight after it. An
// empty array succeeds without calling it.
Read read_list(json::Reader& r, const std::function<Read(json::Reader&)>& element) {
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t != json::Token::Array) return fail(json::invalid_type_error(r, "a sequence"));
  if (auto b = r.begin_array(); !b) return fail(b.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (auto e = element(r); !e) return e;
  }
}

Read read_document(std::string_view text, const std::function<Read(json::Reader&)>& read) {
  json::Reader r(text);
  if (auto v = read(r); !v) return v;
  // The callback stops after its value, so finish is what rejects text that goes on.
  return r.finish();
}

}  // namespace korvex_cli::internal
