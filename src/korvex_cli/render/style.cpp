/*
 * Turns text into styled terminal pieces and writes the standard lines built from them.
 * Style::for_terminal settles the colour question once, and each colour method then goes through
 * sgr, which returns the text unchanged when colour is off. Callers can therefore use the same
 * code for terminals and plain streams. pad_styled measures text that may already be styled, while
 * terminal_safe is meant for raw text.
 */
#include "korvex_cli/render/style.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_cli::render {

namespace {

// The closing sequence resets every attribute, so a styled piece placed inside another also ends
// the outer style; pieces are better joined side by side.
std::string sgr(bool color, std::string_view params, std::string_view text) {
  if (!color) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", params, text);
}

}  // namespace

Style Style::for_terminal(bool is_terminal) {
  Style s;
  s.is_terminal = is_terminal;
  if (!is_terminal) return s;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool refused = (no_color != nullptr && *no_color != '\0') || (term != nullptr && std::string_view(term) == "dumb");
  s.color = !refused;
  return s;
}

std::string Style::bold(std::string_view text) const { return sgr(color, "1", text); }
std::string Style::cyan(std::string_view text) const { return sgr(color, "36", text); }
std::string Style::green(std::string_view text) const { return sgr(color, "32", text); }
std::string Style::muted(std::string_view text) const { return sgr(color, "2", text); }
std::string Style::yellow(std::string_view text) const { return sgr(color, "33", text); }
std::string Style::red_bold(std::string_view text) const { return sgr(color, "1;31", text); }

std::string Style::success(std::string_view text) const { return green("\u2713") + " " + std::string(text); }

std::string Style::status(config::CredentialStatus status) const {
  switch (status) {
    case config::CredentialStatus::SignedIn: return green("\u25CF signed in");
    case config::CredentialStatus::Incomplete: return yellow("\u25D0 incomplete");
    // Signed out leaves the switch for the final return, which also gives a result for a value
    // outside the enumerators.
    case config::CredentialStatus::SignedOut: break;
  }
  return muted("\u25CB signed out");
}

// Copies the text without its escape sequences, counts what is left and appends blanks to the
// original. A coloured "ab" padded to 5 gets three blanks, placed after the reset and so unstyled.
std::string pad_styled(std::string_view text, std::size_t width) {
  std::string visible;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t m = text.find('m', i + 2);
      // A sequence with no closing "m" ends the count; the rest still appears in the output but
      // adds nothing to the width.
      if (m == std::string_view::npos) break;
      i = m + 1;
      continue;
    }
    visible.push_back(text[i]);
    ++i;
  }
  std::size_t count = korvex_base::count_code_points(korvex_base::decode_utf8_lossy(visible));
  std::string out(text);
  if (width > count) out.append(width - count, ' ');
  return out;
}

// Must run before styling, since it would escape the ESC of a colour sequence too. Decoding first
// replaces malformed UTF-8, so the loop walks valid text only.
std::string terminal_safe(std::string_view text) {
  std::string valid = korvex_base::decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t start = i;
    // This call moves i past the code point, so the bytes from start to i are the character to
    // copy.
    char32_t c = korvex_base::next_code_point(valid, i);
    if (korvex_base::shows_escaped(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(valid, start, i - start);
    }
  }
  return out;
}

tl::expected<void, Error> write_heading(Writer& out, const Style& style, std::string_view text) {
  if (auto w = out.write_all(style.bold(text)); !w) return w;
  return out.write_all("\n");
}

// Keys shorter than 12 columns are padded so the values line up; a longer key pushes its value
// right. The value is written as given, without terminal_safe.
tl::expected<void, Error> write_key_value(Writer& out, const Style& style, std::string_view key,
                                          std::string_view value) {
  if (auto w = out.write_all("  "); !w) return w;
  if (auto w = out.write_all(style.muted(pad_styled(key, 12))); !w) return w;
  if (auto w = out.write_all("  "); !w) return w;
  if (auto w = out.write_all(value); !w) return w;
  return out.write_all("\n");
}

// Stops at the first failed write and returns that failure, so part of the line may already be
// out.
tl::expected<void, Error> write_error(Writer& out, const Style& style, const Error& error) {
  if (auto w = out.write_all(style.red_bold("Error:")); !w) return w;
  if (auto w = out.write_all(" "); !w) return w;
  bool first = true;
  for (const std::string& message : error.chain()) {
    if (!first) {
      if (auto w = out.write_all(": "); !w) return w;
    }
    first = false;
    // Messages may carry a server's own text.
    if (auto w = out.write_all(terminal_safe(message)); !w) return w;
  }
  return out.write_all("\n");
}

}  // namespace korvex_cli::render
