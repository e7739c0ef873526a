/*
 * Checks a timestamp's form from left to right: the fixed 19-character date and time, then an
 * optional fraction, then the zone, which must use up the rest.
 */
#include "korvex_adapters/envelope/generated_at.hpp"

namespace korvex_adapters::envelope {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// 'D' stands for any ASCII digit; every other byte for itself.
bool matches(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'D' ? !digit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

bool is_rfc3339_shaped(std::string_view text) {
  // The minimum of 20 is the 19 fixed characters plus "Z", and it makes reading text[19] valid.
  // The maximum bounds the fraction, to 43 digits before a "Z".
  if (text.size() < 20 || text.size() > 64) return false;
  if (!matches(text.substr(0, 19), "DDDD-DD-DDTDD:DD:DD")) return false;
  std::size_t pos = 19;
  if (text[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < text.size() && digit(text[pos])) ++pos;
    // A dot needs at least one digit after it.
    if (pos == first) return false;
  }
  // If the digits ran to the end, the zone is empty and both tests below refuse it.
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && matches(zone.substr(1), "DD:DD");
}

}  // namespace korvex_adapters::envelope
