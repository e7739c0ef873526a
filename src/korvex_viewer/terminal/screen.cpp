// Screen layout and the locked write. Lock order: sources, then hud (the key
// thread may already hold the last-frame lock, which comes before both).
#include "korvex_viewer/terminal/screen.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_viewer/graphics/render_image.hpp"
#include "korvex_viewer/terminal/hud_line.hpp"

namespace korvex_viewer::terminal {

namespace {

std::mutex& output_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

CellSize terminal_size() {
  winsize ws{};
  for (int fd : {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO}) {
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  }
  return {};
}

std::string compose_screen(graphics::GraphicsMode mode, const frame::RgbImage& image, HttpShared& shared,
                           CellSize size) {
  const std::uint16_t cols = size.cols;
  const std::uint16_t rows = size.rows;
  std::string out = "\x1b[H";
  const std::uint16_t image_rows = std::max<std::uint16_t>(rows > 2 ? rows - 2 : 0, 1);
  graphics::render_image(mode, image, cols, image_rows, out);

  std::lock_guard<std::mutex> sources_lock(shared.sources_mu);
  const std::size_t selected = shared.selected.load();
  Hud hud;
  {
    std::lock_guard<std::mutex> hud_lock(shared.hud_mu);
    hud = shared.hud;
  }
  const unsigned bar_row = std::max(rows > 1 ? rows - 1 : 0, 1);
  fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K", bar_row);
  for (std::size_t i = 0; i < shared.sources.size(); ++i) {
    // The caller's names, which may be an environment's camera names: shown
    // as the HUD's outcome is, so none acts on the terminal.
    const std::string name = korvex_base::escaped_in_place(korvex_base::shortened(shared.sources[i]));
    if (i == selected) {
      fmt::format_to(std::back_inserter(out), "\x1b[1m[{}]\x1b[0m ", name);
    } else {
      fmt::format_to(std::back_inserter(out), " {}  ", name);
    }
  }
  out += "\x1b[2m   \u00b7  n skip ep  \u00b7  q quit\x1b[0m";
  const unsigned hud_row = std::max<unsigned>(rows, 1);
  fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K\x1b[2m{}\x1b[0m", hud_row, hud_line(hud, cols));
  return out;
}

bool write_stdout(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(output_lock());
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking terminal that is full: wait for room rather than spin.
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 100) >= 0) continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void render(graphics::GraphicsMode mode, const frame::RgbImage& image, HttpShared& shared) {
  // The screen is composed before the write so two screens never mix bytes.
  const std::string screen = compose_screen(mode, image, shared, terminal_size());
  (void)write_stdout(screen);
}

}  // namespace korvex_viewer::terminal
