/*
 * Builds on std::to_chars, whose scientific output holds the shortest digits that read back to the
 * same value. NaN and infinities are answered first; finite values are split into sign, digits and
 * exponent, and the point is then placed by hand. The debug form uses that layout for moderate
 * magnitudes and otherwise only tidies the exponent.
 */
#include "korvex_base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace korvex_base {
namespace {

template <typename F>
bool special(F v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Shortest round-trip digits and decimal exponent: v = 0.d1d2d3... x 10^(exp+1).
template <typename F>
void shortest_digits(F v, bool& neg, std::string& digits, int& exp) {
  // Needs a finite value, since the text of NaN or infinity has no exponent to find. "1.5e-05"
  // gives digits "15" and exp -5; the sign is read from the text, so -0.0 keeps its minus.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  auto e = s.find('e');
  exp = std::atoi(s.c_str() + e + 1);
  digits.clear();
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
}

template <typename F>
std::string positional(F v) {
  std::string out;
  if (special(v, out)) return out;
  bool neg = false;
  std::string digits;
  int exp = 0;
  shortest_digits(v, neg, digits, exp);
  if (neg) out.push_back('-');
  if (digits == "0") {
    out.push_back('0');
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // The point goes after digit exp + 1: 0.05 (digits "5", exp -2) gets one zero after "0.", 1.5 is
  // split after its first digit, and 2e3 is padded with three zeros.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1), std::string::npos);
  }
  return out;
}

template <typename F>
std::string positional_point(F v) {
  std::string out = positional(v);
  if (std::isfinite(v) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

template <typename F>
std::string debug(F v) {
  std::string out;
  if (special(v, out)) return out;
  F a = std::fabs(v);
  // The bounds are converted to F, so 1e-4f equals the lower one and stays positional.
  if (a == F(0) || (a >= F(1e-4) && a < F(1e16))) return positional_point(v);
  // Shortest scientific form, then rewrite "1.5e-05"/"1e+16" as "1.5e-5"/"1e16".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  return mant + "e" + std::to_string(exp);
}

}  // namespace

// The float overloads must not forward to the double ones: 0.1f widened to double would print as
// 0.10000000149011612.
std::string float_text(double v) { return positional(v); }
std::string float_text(float v) { return positional(v); }
std::string float_text_point(double v) { return positional_point(v); }
std::string float_text_point(float v) { return positional_point(v); }
std::string float_debug_text(double v) { return debug(v); }
std::string float_debug_text(float v) { return debug(v); }

}  // namespace korvex_base
