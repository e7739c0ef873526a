/*
 * Answers questions about element types from one constant table indexed by the enum's code. Name
 * and size lookups go through row, while the category tests compare codes directly, so both depend
 * on the order of the enumerators.
 */
#include "korvex_spaces/dtype.hpp"

#include <array>

namespace korvex_spaces {
namespace {

struct Row {
  std::string_view display;
  std::string_view debug;
  std::size_t size;
};

// Row i describes the DType with code i; a new type needs its row at the matching position.
constexpr std::array<Row, 13> kRows{{
    {"unspecified", "Unspecified", 0},
    {"bool", "Bool", 1},
    {"uint8", "Uint8", 1},
    {"uint16", "Uint16", 2},
    {"uint32", "Uint32", 4},
    {"uint64", "Uint64", 8},
    {"int8", "Int8", 1},
    {"int16", "Int16", 2},
    {"int32", "Int32", 4},
    {"int64", "Int64", 8},
    {"float16", "Float16", 2},
    {"float32", "Float32", 4},
    {"float64", "Float64", 8},
}};

const Row& row(DType d) {
  auto i = static_cast<std::size_t>(d);
  // A value outside the table reads as unspecified, with size 0.
  return i < kRows.size() ? kRows[i] : kRows[0];
}

}  // namespace

std::string_view display_name(DType d) { return row(d).display; }
std::string_view debug_name(DType d) { return row(d).debug; }
std::size_t element_size(DType d) { return row(d).size; }

std::optional<DType> dtype_from_name(std::string_view name) {
  // Starts at 1 so that "unspecified" is not accepted as a name.
  for (std::size_t i = 1; i < kRows.size(); ++i)
    if (kRows[i].display == name) return static_cast<DType>(i);
  return std::nullopt;
}

std::optional<DType> dtype_from_code(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kRows.size())) return std::nullopt;
  return static_cast<DType>(code);
}

// These range tests hold only while each family's codes stay adjacent.
bool is_integer(DType d) { return d >= DType::Uint8 && d <= DType::Int64; }
bool is_unsigned(DType d) { return d >= DType::Uint8 && d <= DType::Uint64; }
bool is_signed_int(DType d) { return d >= DType::Int8 && d <= DType::Int64; }
bool is_float(DType d) { return d >= DType::Float16 && d <= DType::Float64; }

}  // namespace korvex_spaces
