#include "korvex_spaces/errors.hpp"

#include <utility>

#include "korvex_base/text.hpp"

namespace korvex_spaces {

SpaceError SpaceError::invalid(std::string path, std::string message) {
  return SpaceError{std::move(path), std::move(message)};
}

std::string to_string(const SpaceError& e) { return fmt::format("{}: {}", e.path, e.message); }

std::string dict_entry_path(std::string_view parent, std::string_view key) {
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).push_back('.');
  // The keys come from an environment's observations: escaped where they
  // hold what would act on a terminal.
  out += korvex_base::escaped_in_place(key);
  return out;
}

std::string tuple_item_path(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

}  // namespace korvex_spaces
