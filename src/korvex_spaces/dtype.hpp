// Element types of every typed buffer: fixed 32-bit codes shared with the
// wire, display names ("uint8") and debug names ("Uint8"), element sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace korvex_spaces {

enum class DType : std::int32_t {
  Unspecified = 0,
  Bool = 1,
  Uint8 = 2,
  Uint16 = 3,
  Uint32 = 4,
  Uint64 = 5,
  Int8 = 6,
  Int16 = 7,
  Int32 = 8,
  Int64 = 9,
  Float16 = 10,
  Float32 = 11,
  Float64 = 12,
};

// Lower-case display name: "uint8", "float16", "unspecified".
std::string_view display_name(DType d);
// Variant name: "Uint8", "Float16", "Unspecified".
std::string_view debug_name(DType d);
// Exactly the twelve lower-case names; "unspecified" and anything else give none.
std::optional<DType> dtype_from_name(std::string_view name);
// A dtype for a wire code, or none for codes outside 0..12.
std::optional<DType> dtype_from_code(std::int64_t code);
// Element size in bytes; 0 for Unspecified (callers refuse it first).
std::size_t element_size(DType d);

bool is_integer(DType d);   // Uint8..Int64
bool is_unsigned(DType d);  // Uint8..Uint64
bool is_signed_int(DType d);  // Int8..Int64
bool is_float(DType d);     // Float16..Float64

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::DType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(korvex_spaces::DType d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::display_name(d), ctx);
  }
};
