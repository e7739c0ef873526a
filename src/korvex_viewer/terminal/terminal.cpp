// Start, draw, the key thread and stop. The key thread wakes at least every
// 100 ms to look at the running flag and at the terminal size: a changed
// size is the resize that redraws the last frame.
#include "korvex_viewer/terminal/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

#include "korvex_base/log.hpp"
#include "korvex_base/thread_name.hpp"
#include "korvex_viewer/terminal/internal/raw_mode.hpp"
#include "korvex_viewer/terminal/key_action.hpp"
#include "korvex_viewer/terminal/key_decoder.hpp"
#include "korvex_viewer/terminal/screen.hpp"

namespace korvex_viewer::terminal {

struct Terminal::KeyState {
  std::atomic<bool> running{true};
  std::mutex last_frame_mu;
  std::optional<frame::RgbImage> last_frame;
};

namespace {

constexpr int kWaitMs = 100;
// How long the rest of an escape sequence may take to arrive before a lone
// ESC counts as the Esc key.
constexpr int kSequenceMs = 30;

bool same_size(const CellSize& a, const CellSize& b) { return a.cols == b.cols && a.rows == b.rows; }

void redraw(Terminal::KeyState& state, graphics::GraphicsMode mode, HttpShared& shared) {
  std::lock_guard<std::mutex> lock(state.last_frame_mu);
  if (state.last_frame) render(mode, *state.last_frame, shared);
}

void key_loop(int fd, graphics::GraphicsMode mode, std::shared_ptr<Terminal::KeyState> state,
              std::shared_ptr<HttpShared> shared) {
  korvex_base::set_current_thread_name("korvex-viewer-keys");
  KeyDecoder decoder;
  CellSize size = terminal_size();
  char buf[256];
  while (state->running.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, decoder.pending() ? kSequenceMs : kWaitMs);

    const CellSize now = terminal_size();
    if (!same_size(now, size)) {
      size = now;
      redraw(*state, mode, *shared);
    }
    if (ready < 0) continue;
    if (ready == 0) {
      for (const Key& key : decoder.timeout()) apply_key(key, *shared);
      continue;
    }
    if (!(p.revents & POLLIN)) {
      // Hung up or closed: nothing more will come; keep to the wake-up pace.
      ::usleep(kWaitMs * 1000);
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0) ::usleep(kWaitMs * 1000);
      continue;
    }
    for (const Key& key : decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)))) apply_key(key, *shared);
  }
}

}  // namespace

Terminal::Terminal(std::unique_ptr<internal::RawMode> raw, graphics::GraphicsMode mode,
                   std::shared_ptr<KeyState> state)
    : raw_(std::move(raw)), mode_(mode), state_(std::move(state)) {}

std::unique_ptr<Terminal> Terminal::start(std::shared_ptr<HttpShared> shared) {
  std::unique_ptr<internal::RawMode> raw = internal::RawMode::enter();
  if (!raw) return nullptr;
  const int fd = raw->input_fd();
  const graphics::GraphicsMode mode = graphics::detect();
  auto state = std::make_shared<KeyState>();
  std::unique_ptr<Terminal> terminal(new Terminal(std::move(raw), mode, state));
  try {
    terminal->keys_ = std::thread(key_loop, fd, mode, state, std::move(shared));
  } catch (const std::system_error& e) {
    // Without its key thread the display could not be quit from the keyboard:
    // give the terminal back (the viewer runs without it).
    KVX_ERROR("korvex_viewer::terminal", "spawn korvex-viewer key thread", korvex_base::log::field("error", e.what()));
    return nullptr;
  }
  return terminal;
}

void Terminal::draw(const frame::RgbImage& image, HttpShared& shared) {
  {
    std::lock_guard<std::mutex> lock(state_->last_frame_mu);
    state_->last_frame = image;
  }
  render(mode_, image, shared);
}

Terminal::~Terminal() {
  state_->running.store(false);
  if (keys_.joinable()) keys_.join();
  raw_.reset();  // cursor, main screen, cooked mode
}

}  // namespace korvex_viewer::terminal
