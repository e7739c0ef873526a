// The shape of an envelope's generation time: an RFC 3339 date and time
// with an optional fraction and a "Z" or numeric zone. Values (month 13,
// hour 99) are not checked.
#pragma once

#include <string_view>

namespace korvex_adapters::envelope {

bool is_rfc3339_shaped(std::string_view text);

}  // namespace korvex_adapters::envelope
