// The error of every space check, builder and value conformance: where in the
// space tree (a path such as "$.obs[1]") and what is wrong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvex_spaces {

struct SpaceError {
  std::string path;
  std::string message;

  static SpaceError invalid(std::string path, std::string message);

  bool operator==(const SpaceError&) const = default;
};

// "{path}: {message}".
std::string to_string(const SpaceError& e);

// Root path of a space.
inline constexpr std::string_view kRootPath = "$";
// "{parent}.{key}": the entry `key` of a Dict at `parent`, the key as it is
// unless it holds what korvex_base::escaped_in_place escapes.
std::string dict_entry_path(std::string_view parent, std::string_view key);
// "{parent}[{index}]": item `index` of a Tuple at `parent`.
std::string tuple_item_path(std::string_view parent, std::size_t index);

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::SpaceError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_spaces::SpaceError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::to_string(e), ctx);
  }
};
