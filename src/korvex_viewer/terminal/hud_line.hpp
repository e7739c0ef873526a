// The terminal's one HUD line: groups of text with priorities, joined by
// "  |  ", and on a narrow terminal the low-priority groups dropped first
// (size, then chunk, then timing; progress and result always stay).
#pragma once

#include <cstddef>
#include <string>

#include "korvex_viewer/hud.hpp"

namespace korvex_viewer::terminal {

// "59:59" up to 3599 seconds, then "1:00:00"; fractions are cut off and
// negative or NaN values read as 0.
std::string elapsed_text(double elapsed_s);

// The line for a terminal `cols` characters wide. The outcome is shown
// escaped (korvex_base::escaped_in_place) and cut to
// korvex_base::kShownTextLimit bytes.
std::string hud_line(const Hud& hud, std::size_t cols);

}  // namespace korvex_viewer::terminal
