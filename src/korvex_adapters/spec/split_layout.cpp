/*
 * Reads the layout that cuts a flat vector into fields, in two levels. read_split_layout walks the
 * layout object and has de_field read each entry into a FieldWire, which Field::try_from checks
 * before the next entry is read. SplitLayout::try_from then checks what concerns the fields
 * together. Unknown keys are kept in a field but refused in the layout object itself.
 */
#include "korvex_adapters/spec/split_layout.hpp"

#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_adapters/spec/internal/record_reading.hpp"
#include "korvex_adapters/spec/tags.hpp"
#include "korvex_base/json/record.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using internal::assign;

constexpr std::array<std::string_view, 1> kSplitFields{"fields"};

Read<Field> de_field(const Value& v) {
  const auto* members = v.as_object();
  if (members == nullptr) return tl::unexpected(json::invalid_type(json::found_text(v), "struct FieldWire"));
  FieldWire wire;
  // dim defaults to 0, so the flag is what separates an omitted dim, reported as missing, from a
  // written 0, which Field::try_from refuses.
  bool has_dim = false;
  for (const json::Member& m : *members) {
    // Starts out as success, so the extras branch, which cannot fail, passes the shared check
    // below.
    tl::expected<void, std::string> ok;
    if (m.key == "role") {
      ok = assign(internal::de_opt_string(m.value), wire.role);
    } else if (m.key == "dim") {
      has_dim = true;
      ok = assign(de_count(m.value), wire.dim);
    } else if (m.key == "encoding") {
      ok = assign(de_env_encoding(m.value), wire.encoding);
    } else if (m.key == "range") {
      ok = assign(de_opt_range(m.value), wire.range);
    } else if (m.key == "frame") {
      ok = assign(internal::de_opt_string(m.value), wire.frame);
    } else {
      wire.extras.insert_or_assign(m.key, m.value);
    }
    if (!ok) return tl::unexpected(std::move(ok.error()));
  }
  if (!has_dim) return tl::unexpected(json::missing_field("dim"));
  return Field::try_from(std::move(wire));
}

}  // namespace

tl::expected<Field, std::string> Field::try_from(FieldWire wire) {
  if (wire.dim == 0) return tl::unexpected(fmt::format("state field dim must be >= 1, got {}", wire.dim));
  // The role is what gives a span a meaning; without one the span only advances by dim, so {"dim":
  // 3} is valid and {"dim": 3, "frame": "x"} is not.
  if (!wire.role && (wire.encoding || wire.range || wire.frame))
    return tl::unexpected(std::string("a role-less field (a skip) cannot carry an encoding, range or frame"));
  Field field;
  // Field adds no data to FieldWire, so assigning the base part transfers everything.
  static_cast<FieldWire&>(field) = std::move(wire);
  return field;
}

tl::expected<SplitLayout, std::string> SplitLayout::try_from(SplitLayoutWire wire) {
  if (wire.fields.empty()) return tl::unexpected(std::string("a state layout needs at least one field"));
  // Holds views of the role strings inside wire, so it must not be used once wire has been moved
  // from.
  std::set<std::string_view> roles;
  for (const Field& f : wire.fields)
    if (f.role && !roles.insert(*f.role).second)
      return tl::unexpected(
          fmt::format("a state layout declares role {} more than once", korvex_base::quoted(*f.role)));
  SplitLayout layout;
  static_cast<SplitLayoutWire&>(layout) = std::move(wire);
  return layout;
}

Read<SplitLayout> read_split_layout(const json::Object& entries) {
  SplitLayoutWire wire;
  bool has_fields = false;
  for (const json::Member& m : entries) {
    if (m.key != "fields") return tl::unexpected(json::unknown_field(m.key, kSplitFields));
    has_fields = true;
    const auto* items = m.value.as_array();
    if (items == nullptr) return tl::unexpected(json::invalid_type(json::found_text(m.value), "a sequence"));
    wire.fields.reserve(items->size());
    for (const Value& item : *items) {
      auto field = de_field(item);
      if (!field) return tl::unexpected(std::move(field.error()));
      wire.fields.push_back(std::move(*field));
    }
  }
  // {} is reported here as a missing key, while {"fields": []} goes on to try_from and fails for
  // having no field.
  if (!has_fields) return tl::unexpected(json::missing_field("fields"));
  return SplitLayout::try_from(std::move(wire));
}

}  // namespace korvex_adapters::spec
