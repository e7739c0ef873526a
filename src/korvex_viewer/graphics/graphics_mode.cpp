// The mode decision, first match wins.
#include "korvex_viewer/graphics/graphics_mode.hpp"

#include <cstdlib>
#include <string_view>

#include "korvex_base/text.hpp"

namespace korvex_viewer::graphics {

namespace {

// Missing or not UTF-8 reads as empty.
std::string text_of(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || !korvex_base::is_utf8(*v)) return {};
  return std::move(*v);
}

}  // namespace

GraphicsMode detect_from(const EnvLookup& env) {
  // Presence alone counts, so even an empty TMUX or STY selects Ansi.
  if (env("TMUX") || env("STY")) return GraphicsMode::Ansi;
  const std::string term = text_of(env, "TERM");
  const std::string program = text_of(env, "TERM_PROGRAM");
  const std::string_view t(term);
  // Catches a multiplexer known only by its TERM, before the terminal names below are tried.
  if (t.starts_with("screen") || t.starts_with("tmux")) return GraphicsMode::Ansi;
  // Matches anywhere in TERM, so "xterm-kitty" qualifies.
  if (t.find("kitty") != std::string_view::npos || t.find("ghostty") != std::string_view::npos ||
      program == "ghostty")
    return GraphicsMode::Kitty;
  // Covers a TERM that does not name kitty, and takes precedence over the iTerm2 programs below.
  if (env("KITTY_WINDOW_ID")) return GraphicsMode::Kitty;
  if (program == "mintty" || program == "WezTerm" || program == "iTerm.app") return GraphicsMode::Iterm;
  return GraphicsMode::Ansi;
}

GraphicsMode detect() {
  return detect_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copies the value, so the result does not depend on the environment's storage.
    return std::string(v);
  });
}

}  // namespace korvex_viewer::graphics
