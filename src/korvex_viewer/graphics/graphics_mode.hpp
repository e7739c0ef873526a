// How the terminal display draws its image, chosen once from the environment
// when the display starts: kitty graphics, iTerm2 inline images, or
// truecolour half-block cells that any ANSI terminal shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvex_viewer::graphics {

enum class GraphicsMode : std::uint8_t { Ansi = 0, Kitty = 1, Iterm = 2 };

// Reads TMUX, STY, TERM, TERM_PROGRAM and KITTY_WINDOW_ID. Multiplexers come
// first: they pass neither image protocol through.
GraphicsMode detect();

// The same decision over a given lookup (none: the variable is unset).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
GraphicsMode detect_from(const EnvLookup& env);

}  // namespace korvex_viewer::graphics
