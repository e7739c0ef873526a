// Group texts and the fitting loop. Decimal forms round the binary value
// exactly, ties to even, as fmt's fixed notation does.
#include "korvex_viewer/terminal/hud_line.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_viewer::terminal {

namespace {

struct Group {
  int priority;
  std::string text;
};

// Fixed notation with the non-finite values spelled "NaN", "inf", "-inf".
std::string fixed(double v, int precision, bool sign = false) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sign ? "+inf" : "inf") : "-inf";
  return sign ? fmt::format("{:+.{}f}", v, precision) : fmt::format("{:.{}f}", v, precision);
}

std::string millis(double v) { return fixed(v, v < 10 ? 1 : 0) + "ms"; }

std::uint64_t whole_seconds(double s) {
  if (!(s > 0)) return 0;
  if (s >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(s);
}

}  // namespace

std::string elapsed_text(double elapsed_s) {
  const std::uint64_t s = whole_seconds(elapsed_s);
  const std::uint64_t h = s / 3600;
  const std::uint64_t m = (s - 3600 * h) / 60;
  if (s <= 3599) return fmt::format("{}:{:02}", m, s % 60);
  return fmt::format("{}:{:02}:{:02}", h, m, s % 60);
}

std::string hud_line(const Hud& hud, std::size_t cols) {
  std::vector<Group> groups;
  std::string progress;
  if (hud.episodes > 0) progress += fmt::format("ep {}/{}  ", hud.episode, hud.episodes);
  progress += fmt::format("step {}", hud.step);
  if (hud.elapsed_s > 0) progress += "  " + elapsed_text(hud.elapsed_s);
  if (hud.seed >= 0) progress += fmt::format("  seed {}", hud.seed);
  groups.push_back({0, std::move(progress)});
  groups.push_back({1, fmt::format("model {}  env {}  {}sps", millis(hud.model_ms), millis(hud.env_ms), fixed(hud.sps, 1))});
  if (hud.chunk_len > 1) groups.push_back({3, fmt::format("chunk {}/{}", hud.chunk_pos, hud.chunk_len)});
  std::string result = "R " + fixed(hud.reward, 2, true);
  // The outcome is the environment's text, and the environment may be one
  // the user does not control: nothing in it may act on the terminal.
  if (!hud.outcome.empty()) result += "  " + korvex_base::escaped_in_place(korvex_base::shortened(hud.outcome));
  groups.push_back({0, std::move(result)});
  if (hud.width != 0) groups.push_back({4, fmt::format("{}x{}  {}fps", hud.width, hud.height, fixed(hud.fps, 0))});

  std::string line;
  for (int threshold : std::array{4, 3, 1, 0}) {
    line.clear();
    for (const Group& g : groups) {
      if (g.priority > threshold) continue;
      if (!line.empty()) line += "  |  ";
      line += g.text;
    }
    // The outcome is escaped, so the line is UTF-8.
    if (korvex_base::count_code_points(line) <= cols) return line;
  }
  return line;
}

}  // namespace korvex_viewer::terminal
