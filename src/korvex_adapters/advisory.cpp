#include "korvex_adapters/advisory.hpp"

#include <algorithm>

namespace korvex_adapters {

std::string_view to_string(Severity s) { return s == Severity::Caution ? "caution" : "info"; }

void sort_by_message(std::vector<Advisory>& notes) {
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Advisory& a, const Advisory& b) { return a.message < b.message; });
}

}  // namespace korvex_adapters
