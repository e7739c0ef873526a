// Colour and line layout of everything human-readable the command line
// prints: the per-stream colour decision, SGR pieces, the sign-in status
// glyphs, padding that skips escape sequences, and the heading, key/value and
// "Error:" lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::render {

struct Style {
  bool color = false;
  bool is_terminal = false;

  // Colour only on a terminal, with NO_COLOR unset or empty and TERM not exactly "dumb".
  static Style for_terminal(bool is_terminal);

  std::string bold(std::string_view text) const;
  std::string cyan(std::string_view text) const;
  std::string green(std::string_view text) const;
  std::string muted(std::string_view text) const;
  std::string yellow(std::string_view text) const;
  std::string red_bold(std::string_view text) const;

  // A green check mark, a blank, the text uncoloured.
  std::string success(std::string_view text) const;
  std::string status(config::CredentialStatus status) const;

  friend bool operator==(const Style&, const Style&) = default;
};

// `text` padded with blanks to `width` visible characters; escape sequences
// (ESC "[" ... "m") do not count and nothing is ever cut.
std::string pad_styled(std::string_view text, std::size_t width);

// What korvex_base::shows_escaped names (C0, DEL and C1 controls, line and
// paragraph separators, invisible and direction-changing characters) as
// "\u{1b}"-style escapes, so a text that came from a server cannot move the
// cursor, recolour, retitle or reorder the terminal.
std::string terminal_safe(std::string_view text);

tl::expected<void, Error> write_heading(Writer& out, const Style& style, std::string_view text);
tl::expected<void, Error> write_key_value(Writer& out, const Style& style, std::string_view key,
                                          std::string_view value);
// Red-bold "Error:", a blank, the message chain joined by ": ", a line feed.
tl::expected<void, Error> write_error(Writer& out, const Style& style, const Error& error);

}  // namespace korvex_cli::render
