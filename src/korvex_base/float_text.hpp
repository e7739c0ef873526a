// Shortest round-trip text of floating-point numbers in the layouts the system
// prints: positional ("0.1", "256", never an exponent), positional with a
// ".0" on whole numbers, and the debug layout that switches to an exponent
// for very large or very small magnitudes ("1e16", "1.5e-5").
#pragma once

#include <string>

namespace korvex_base {

// "256", "0.5", "-0", "18446744073709552000", "inf", "-inf", "NaN".
std::string float_text(double v);
std::string float_text(float v);

// As float_text, but a finite whole number keeps a ".0": "256.0", "0.5".
std::string float_text_point(double v);
std::string float_text_point(float v);

// Debug layout: positional with ".0" for 1e-4 <= |v| < 1e16 (and zero),
// otherwise shortest mantissa and exponent: "1e16", "1.5e-5", "-2.5e20".
std::string float_debug_text(double v);
std::string float_debug_text(float v);

}  // namespace korvex_base
