/*
 * Converts autoreset mode codes to enum values, and modes and refused codes to text.
 */
#include "korvex_spaces/contract.hpp"

namespace korvex_spaces {

std::string_view debug_name(AutoresetMode m) {
  switch (m) {
    case AutoresetMode::UNSPECIFIED: return "UNSPECIFIED";
    case AutoresetMode::NEXT_STEP: return "NEXT_STEP";
    case AutoresetMode::SAME_STEP: return "SAME_STEP";
    case AutoresetMode::DISABLED: return "DISABLED";
  }
  return "?";
}

std::string to_string(const UnknownAutoresetMode& e) { return fmt::format("unknown autoreset mode {}", e.code); }

tl::expected<AutoresetMode, UnknownAutoresetMode> autoreset_mode_from_code(std::int32_t code) {
  // The cast is valid because the enumerators fill 0 to 3 without gaps; a mode added later needs
  // this bound raised too.
  if (code < 0 || code > 3) return tl::unexpected(UnknownAutoresetMode{code});
  return static_cast<AutoresetMode>(code);
}

}  // namespace korvex_spaces
