/*
 * Converts the encoding field from JSON for its two uses. State parts go through
 * de_state_encoding, which works on a parsed Value, and actuators through read_actuator_encoding,
 * which pulls from a Reader and adds its place to name errors. Both choose by JSON type and leave
 * objects to the matching custom-encoding function.
 */
#include "korvex_adapters/spec/encoding.hpp"

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;

constexpr std::string_view kEncodingFieldExpected =
    "an encoding name, a list of encoding names, or a custom-encoding object";

tl::expected<RotationEncoding, std::string> from_name(const std::string& text) {
  if (auto e = rotation_encoding_from_wire(text)) return *e;
  return tl::unexpected(json::unknown_variant(text, kRotationEncodingNames));
}

}  // namespace

// The index found in kRotationEncodingNames is cast straight to the enum, so the names must stay
// in the order of the enumerator values.
tl::expected<RotationEncoding, std::string> de_rotation_encoding(const json::Value& v) {
  auto index = internal::de_unit_variant(v, kRotationEncodingNames);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<RotationEncoding>(*index);
}

tl::expected<StateEncoding, std::string> de_state_encoding(const json::Value& v) {
  if (v.as_string() != nullptr || v.as_array() != nullptr) {
    auto set = AcceptSet<RotationEncoding>::read(v);
    if (!set) return tl::unexpected(std::move(set.error()));
    return StateEncoding(std::move(*set));
  }
  // Repeated keys are not refused on this path; de_custom_encoding keeps the last.
  if (v.as_object() != nullptr) {
    auto custom = de_custom_encoding(v);
    if (!custom) return tl::unexpected(std::move(custom.error()));
    return StateEncoding(std::move(*custom));
  }
  return tl::unexpected(json::invalid_type(json::found_text(v), kEncodingFieldExpected));
}

tl::expected<std::optional<ActuatorEncoding>, json::Error> read_actuator_encoding(json::Reader& reader) {
  auto token = reader.peek();
  if (!token) return tl::unexpected(token.error());
  switch (*token) {
    case json::Token::Null: {
      if (auto ok = reader.read_null(); !ok) return tl::unexpected(ok.error());
      return std::optional<ActuatorEncoding>{};
    }
    case json::Token::String: {
      auto text = reader.read_string();
      if (!text) return tl::unexpected(text.error());
      auto e = from_name(*text);
      if (!e) return tl::unexpected(reader.error_here(std::move(e.error())));
      return std::optional<ActuatorEncoding>(*e);
    }
    // Every object is taken as a custom encoding, so the one-key name form of de_rotation_encoding
    // is not tried here.
    case json::Token::Object: {
      auto custom = read_custom_encoding(reader);
      if (!custom) return tl::unexpected(custom.error());
      return std::optional<ActuatorEncoding>(std::move(*custom));
    }
    // An actuator has a single encoding, so a list gets its own message; the shared text names
    // lists as acceptable.
    case json::Token::Array: return tl::unexpected(json::invalid_type_error(reader, "enum RotationEncoding"));
    default: return tl::unexpected(json::invalid_type_error(reader, kEncodingFieldExpected));
  }
}

std::optional<RotationEncoding> rotation_of(const std::optional<ActuatorEncoding>& encoding) {
  if (!encoding) return std::nullopt;
  if (const auto* named = std::get_if<RotationEncoding>(&*encoding)) return *named;
  // With two alternatives in the variant, a value that is not a RotationEncoding must be a
  // CustomEncoding, so this get can't throw for a variant holding a value.
  return std::get<CustomEncoding>(*encoding).base;
}

}  // namespace korvex_adapters::spec
