/*
 * Reads one actuator object from the JSON token stream. read_actuator finds each key's position in
 * kActuatorFields and hands it to read_field, which picks the reader for that member and stores
 * the result. The helpers here peek at the next token before consuming it, so a value of the wrong
 * kind is reported by what was expected instead. They return plain JSON errors, and read_actuator
 * adds the path.
 */
#include "korvex_adapters/spec/actuator.hpp"

#include <algorithm>
#include <bitset>

#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using json::Reader;
using json::Token;

template <typename T>
using Field = tl::expected<T, json::Error>;

Field<Token> next_token(Reader& r) { return r.peek(); }

// An explicit null yields the same empty optional as a key that is left out.
Field<std::optional<std::string>> optional_text(Reader& r) {
  auto t = next_token(r);
  if (!t) return tl::unexpected(t.error());
  if (*t == Token::Null) {
    if (auto ok = r.read_null(); !ok) return tl::unexpected(ok.error());
    return std::optional<std::string>{};
  }
  if (*t != Token::String) return tl::unexpected(json::invalid_type_error(r, "a string"));
  auto s = r.read_string();
  if (!s) return tl::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Field<bool> boolean(Reader& r) {
  auto t = next_token(r);
  if (!t) return tl::unexpected(t.error());
  if (*t != Token::Bool) return tl::unexpected(json::invalid_type_error(r, "a boolean"));
  return r.read_bool();
}

// A JSON number as a Value, or the invalid-type error naming `expected`.
Field<json::Value> number(Reader& r, std::string_view expected) {
  auto t = next_token(r);
  if (!t) return tl::unexpected(t.error());
  if (*t != Token::Number) return tl::unexpected(json::invalid_type_error(r, expected));
  return r.read_number();
}

Field<std::optional<double>> optional_number(Reader& r) {
  auto t = next_token(r);
  if (!t) return tl::unexpected(t.error());
  if (*t == Token::Null) {
    if (auto ok = r.read_null(); !ok) return tl::unexpected(ok.error());
    return std::optional<double>{};
  }
  // Peeking consumes nothing, so number sees the same token again and can do its own kind check.
  auto v = number(r, "a number");
  if (!v) return tl::unexpected(v.error());
  double d = 0;
  v->to_double(d);
  return std::optional<double>(d);
}

Field<std::uint32_t> count(Reader& r) {
  auto v = number(r, "a non-negative integer");
  if (!v) return tl::unexpected(v.error());
  // number lets through any JSON number, so it is de_count that decides whether the value will do
  // as a count.
  auto c = de_count(*v);
  if (!c) return tl::unexpected(r.error_here(std::move(c.error())));
  return *c;
}

Field<std::optional<Range>> optional_range(Reader& r) {
  auto t = next_token(r);
  if (!t) return tl::unexpected(t.error());
  // Other kinds are refused before anything is consumed; the contents of an array are judged by
  // de_opt_range once the whole value has been read.
  if (*t != Token::Null && *t != Token::Array)
    return tl::unexpected(json::invalid_type_error(r, "a range, a pair of numbers [min, max]"));
  auto v = r.read_value();
  if (!v) return tl::unexpected(v.error());
  auto range = de_opt_range(*v);
  if (!range) return tl::unexpected(r.error_here(std::move(range.error())));
  return *range;
}

// Leaves `into` untouched on an error. T is deduced from both arguments, so a helper's result type
// must match the member exactly: optional_number fits scale but not the plain double fill.
template <typename T>
tl::expected<void, json::Error> assign(Field<T> value, T& into) {
  if (!value) return tl::unexpected(std::move(value.error()));
  into = std::move(*value);
  return {};
}

// The case numbers are positions in kActuatorFields, "threshold" being 7 for instance. A change to
// that table's order must be repeated here and in the check for dim in read_actuator, or values
// land in the wrong member.
tl::expected<void, json::Error> read_field(Reader& r, std::size_t field, Actuator& a) {
  switch (field) {
    case 0: return assign(optional_text(r), a.role);
    case 1: return assign(count(r), a.dim);
    case 2: return assign(read_actuator_encoding(r), a.encoding);
    case 3: return assign(optional_range(r), a.range);
    case 4: return assign(boolean(r), a.binary);
    case 5: return assign(optional_number(r), a.scale);
    case 6: return assign(boolean(r), a.invert);
    case 7: return assign(optional_number(r), a.threshold);
    case 8: return assign(boolean(r), a.clip);
    case 9: {
      // A null fill is refused, unlike a null scale or threshold, because number takes nothing but
      // a number token.
      auto v = number(r, "f64");
      if (!v) return tl::unexpected(v.error());
      v->to_double(a.fill);
      return {};
    }
    case 10: return assign(boolean(r), a.optional);
    case 11: return assign(optional_text(r), a.frame);
    default: return assign(optional_text(r), a.reference);
  }
}

}  // namespace

tl::expected<Actuator, ReadError> read_actuator(Reader& reader, const NodePath& at) {
  auto fail = [&](json::Error e, const NodePath& path) { return tl::unexpected(ReadError{std::move(e), path}); };
  auto token = reader.peek();
  if (!token) return fail(token.error(), at);
  if (*token != Token::Object) return fail(json::invalid_type_error(reader, "struct Actuator"), at);
  if (auto ok = reader.begin_object(); !ok) return fail(ok.error(), at);
  Actuator a;
  std::bitset<kActuatorFields.size()> seen;
  while (true) {
    auto key = reader.next_key();
    if (!key) return fail(key.error(), at);
    if (!*key) break;
    std::string& k = **key;
    auto it = std::find(kActuatorFields.begin(), kActuatorFields.end(), k);
    if (it == kActuatorFields.end()) {
      auto value = reader.read_value();
      if (!value) return fail(value.error(), at.push_key(k));
      // The key is moved only now because the error path above still needs its text.
      a.extras.insert_or_assign(std::move(k), std::move(*value));
      continue;
    }
    const auto field = static_cast<std::size_t>(it - kActuatorFields.begin());
    // A key counts as seen whatever its value, so "role": null followed by a second "role" is
    // refused.
    if (seen.test(field)) return fail(reader.error_here(json::duplicate_field(k)), at);
    seen.set(field);
    if (auto ok = read_field(reader, field, a); !ok) return fail(ok.error(), at.push_key(k));
  }
  // Bit 1 is the position of "dim" in kActuatorFields. The bit is tested rather than a.dim, whose
  // starting value of 0 could not show whether the key was given.
  if (!seen.test(1)) return fail(reader.error_here(json::missing_field("dim")), at);
  return a;
}

}  // namespace korvex_adapters::spec
