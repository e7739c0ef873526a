// application/x-www-form-urlencoded bodies for the OAuth requests: space as
// "+", letters, digits and * - . _ kept, every other byte as %XX.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvex_cli::helpers {

struct FormField {
  std::string_view name;
  std::optional<std::string_view> value;  // absent: no pair at all
};

void append_form_component(std::string& out, std::string_view text);

// The present fields as name=value pairs joined by "&", in the given order.
std::string encode_form(std::span<const FormField> fields);

}  // namespace korvex_cli::helpers
