/*
 * Turns a JSON object into a checked CustomEncoding by two routes, one from a parsed Value and one
 * straight from a Reader. Both feed the same Builder: slot finds a key's index, take converts and
 * stores the value, and finish judges the result as a whole. Builder reports errors as plain
 * strings, to which the Reader route adds the reader's place. On a repeated key the Value route
 * lets the last value win, while the Reader route refuses the second.
 */
#include "korvex_adapters/spec/custom_encoding.hpp"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "korvex_adapters/spec/encoding.hpp"
#include "korvex_base/json/record.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;

// Fields seen so far; one slot per entry of kCustomEncodingFields.
struct Builder {
  CustomEncoding out;
  std::bitset<4> seen;

  // The index is the key's place in kCustomEncodingFields, and take and finish are written against
  // that order: "base" is 0, "name" 1, "from_base" 2, "to_base" 3. Reordering the array means
  // changing them too.
  static std::optional<std::size_t> slot(std::string_view key) {
    auto it = std::find(kCustomEncodingFields.begin(), kCustomEncodingFields.end(), key);
    if (it == kCustomEncodingFields.end()) return std::nullopt;
    return static_cast<std::size_t>(it - kCustomEncodingFields.begin());
  }

  // Null succeeds with an empty optional, so a transform given as null equals one left out.
  static tl::expected<std::optional<std::string>, std::string> optional_text(const json::Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (const auto* s = v.as_string()) return std::optional<std::string>(*s);
    return tl::unexpected(json::invalid_type(json::found_text(v), "a string"));
  }

  tl::expected<void, std::string> take(std::size_t field, const json::Value& v) {
    seen.set(field);
    switch (field) {
      case 0: {
        auto base = de_rotation_encoding(v);
        if (!base) return tl::unexpected(std::move(base.error()));
        out.base = *base;
        return {};
      }
      case 1: {
        // Unlike the transforms, a name may be left out, which keeps the default, but may not be
        // null.
        const auto* s = v.as_string();
        if (s == nullptr) return tl::unexpected(json::invalid_type(json::found_text(v), "a string"));
        out.name = *s;
        return {};
      }
      default: {
        auto t = optional_text(v);
        if (!t) return tl::unexpected(std::move(t.error()));
        (field == 2 ? out.from_base : out.to_base) = std::move(*t);
        return {};
      }
    }
  }

  // The seen bit is needed because out.base starts with a default that would otherwise pass for a
  // given value. An object with a base and "from_base": null passes the first test and fails in
  // validate.
  tl::expected<CustomEncoding, std::string> finish() {
    if (!seen.test(0)) return tl::unexpected(json::missing_field("base"));
    if (auto ok = out.validate(); !ok) return tl::unexpected(std::move(ok.error()));
    return std::move(out);
  }
};

}  // namespace

std::string default_name() { return "custom"; }

tl::expected<void, std::string> CustomEncoding::validate() const {
  if (!from_base && !to_base)
    return tl::unexpected(fmt::format(
        "custom encoding {} needs at least one of from_base (observation side) or to_base (action side)",
        korvex_base::quoted(name)));
  return {};
}

tl::expected<CustomEncoding, std::string> de_custom_encoding(const json::Value& object) {
  const auto* members = object.as_object();
  if (members == nullptr) return tl::unexpected(json::invalid_type(json::found_text(object), "struct CustomEncoding"));
  Builder b;
  for (const json::Member& m : *members) {
    auto field = Builder::slot(m.key);
    if (!field) return tl::unexpected(json::unknown_field(m.key, kCustomEncodingFields));
    if (auto ok = b.take(*field, m.value); !ok) return tl::unexpected(std::move(ok.error()));
  }
  return b.finish();
}

tl::expected<CustomEncoding, json::Error> read_custom_encoding(json::Reader& reader) {
  if (auto t = reader.peek(); !t || *t != json::Token::Object) {
    if (!t) return tl::unexpected(t.error());
    return tl::unexpected(json::invalid_type_error(reader, "struct CustomEncoding"));
  }
  if (auto ok = reader.begin_object(); !ok) return tl::unexpected(ok.error());
  Builder b;
  while (true) {
    auto key = reader.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    auto field = Builder::slot(**key);
    if (!field) return tl::unexpected(reader.error_here(json::unknown_field(**key, kCustomEncodingFields)));
    // Tested before the value is read, so a repeated key is refused whatever its value.
    if (b.seen.test(*field)) return tl::unexpected(reader.error_here(json::duplicate_field(**key)));
    auto value = reader.read_value();
    if (!value) return tl::unexpected(value.error());
    if (auto ok = b.take(*field, *value); !ok) return tl::unexpected(reader.error_here(std::move(ok.error())));
  }
  auto done = b.finish();
  if (!done) return tl::unexpected(reader.error_here(std::move(done.error())));
  return std::move(*done);
}

}  // namespace korvex_adapters::spec
