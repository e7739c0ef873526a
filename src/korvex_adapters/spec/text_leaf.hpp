// The model text leaf: a text input bound to an environment text role, with
// the form it is handed over in and a fallback text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "korvex_adapters/spec/extras.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

enum class TextContainer { Str, List };
inline constexpr std::array<std::string_view, 2> kTextContainerNames{"str", "list"};
std::string_view wire_name(TextContainer c);

struct Text {
  std::string role;
  TextContainer container = TextContainer::Str;
  std::optional<std::string> fill;  // used when the environment offers no such role
  Extras extras;

  friend bool operator==(const Text&, const Text&) = default;
};

// The keys of one text leaf object ("type" removed), in byte order.
Read<Text> read_text(const korvex_base::json::Object& entries);

}  // namespace korvex_adapters::spec
