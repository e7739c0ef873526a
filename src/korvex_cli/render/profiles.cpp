/*
 * Lays out the profiles table in two passes. The first collects a row for each profile, asking the
 * store for its sign-in state, and the second prints the rows once the widest name and platform
 * are known. Names and platforms are made terminal-safe before they are measured, so the widths
 * match what is shown.
 */
#include "korvex_cli/render/profiles.hpp"

#include <algorithm>
#include <vector>

#include "korvex_base/text.hpp"

namespace korvex_cli::render {

namespace {

// Counts code points, not bytes: the dash shown for a missing platform is three bytes but one
// column.
std::size_t width_of(std::string_view text) {
  return korvex_base::count_code_points(korvex_base::decode_utf8_lossy(text));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The name points at the key inside the config's profiles, so rows must not outlive that config.
struct Row {
  const std::string* name;
  std::string shown_name;  // terminal_safe: a hand-edited file may hold control characters
  std::string platform;
  config::CredentialStatus status;
};

}  // namespace

tl::expected<std::string, Error> render_profiles(const config::Config& config, config::ProfileStore& store,
                                                 const Style& style) {
  if (config.profiles.empty()) {
    return style.muted("No profiles configured.") + "\n\n  Run " + style.bold("korvex login") + " to create one.\n";
  }
  std::vector<Row> rows;
  rows.reserve(config.profiles.size());
  for (const auto& [name, profile] : config.profiles) {
    auto status = store.credential_status(name);
    if (!status) return tl::unexpected(std::move(status.error()));
    rows.push_back(Row{&name, terminal_safe(name), terminal_safe(profile.platform_url.value_or("\u2014")), *status});
  }
  // The starting widths are the lengths of the headings PROFILE and PLATFORM.
  std::size_t name_width = 7;
  std::size_t platform_width = 8;
  for (const Row& r : rows) {
    name_width = std::max(name_width, width_of(r.shown_name));
    platform_width = std::max(platform_width, width_of(r.platform));
  }
  constexpr std::size_t kStatusWidth = 12;
  // The 7 covers three columns for the marker and two gaps of two; at the smallest widths the rule
  // is 7 + 8 + 12 + 7 = 34 long.
  std::size_t rule = name_width + platform_width + kStatusWidth + 7;
  std::string default_name = config.default_profile.value_or("default");

  std::string out = style.bold("Profiles") + "\n";
  out += "   " + style.muted(pad_styled("PROFILE", name_width)) + "  " + style.muted(pad_styled("PLATFORM", platform_width)) +
         "  " + style.muted(pad_styled("STATUS", kStatusWidth)) + "\n";
  out += style.muted(repeat("\u2500", rule)) + "\n";
  for (const Row& r : rows) {
    // Compared by the stored name, not the escaped one; if no profile has the default's name, no
    // row is marked.
    bool is_default = *r.name == default_name;
    std::string name_cell = pad_styled(r.shown_name, name_width);
    out += is_default ? style.yellow("\u25C6") : std::string(" ");
    out += "  ";
    out += is_default ? style.yellow(name_cell) : style.cyan(name_cell);
    out += "  " + pad_styled(r.platform, platform_width);
    out += "  " + pad_styled(style.status(r.status), kStatusWidth) + "\n";
  }
  out += "\n" + style.muted("\u25C6 default profile") + "\n";
  return out;
}

}  // namespace korvex_cli::render
