// Throttle first, before any conversion, so a caller feeding faster than the
// frame rate pays one clock read and one lock per dropped frame.
#include "korvex_viewer/viewer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "korvex_viewer/frame/encode.hpp"
#include "korvex_viewer/frame/rgb_from_hwc.hpp"
#include "korvex_viewer/http/server.hpp"
#include "korvex_viewer/terminal/terminal.hpp"

namespace korvex_viewer {

namespace {

// A rate of 0 counts as 1, so the division never meets zero and the longest interval is one
// second. For example, 30 fps gives 33333333 ns.
std::chrono::nanoseconds interval_for(std::uint32_t fps) {
  const double seconds = 1.0 / std::max<std::uint32_t>(fps, 1);
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

}  // namespace

// Each output that starts is handed the same shared state. A failed one adds a warning and the
// loop goes on, so the viewer can end up with no output at all.
Viewer::Viewer(const std::vector<Output>& outputs, std::uint32_t fps, bool png, std::uint8_t quality)
    : interval_(interval_for(fps)), shared_(HttpShared::create(png)), png_(png), quality_(quality) {
  for (const Output& output : outputs) {
    if (const auto* http = std::get_if<HttpOutput>(&output)) {
      auto server = http::Server::spawn(http->port, shared_);
      if (server) {
        server_ = std::move(*server);
      } else {
        warnings_.push_back(fmt::format("HTTP backend failed to bind port {}: {}", http->port, server.error()));
      }
    } else {
      terminal_ = terminal::Terminal::start(shared_);
      if (!terminal_) warnings_.emplace_back("terminal backend unavailable (stdout not a TTY?)");
    }
  }
}

// Resetting the terminal joins its key thread before the screen is given back.
Viewer::~Viewer() {
  server_.reset();
  terminal_.reset();
}

void Viewer::feed_frame(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                        std::uint32_t channels) {
  {
    std::lock_guard<std::mutex> lock(last_draw_mu_);
    const Clock::time_point now = Clock::now();
    // The first frame has no predecessor, so it is accepted at once and gives no rate sample.
    if (last_draw_) {
      const auto dt = now - *last_draw_;
      if (dt < interval_) return;
      const double seconds = std::chrono::duration<double>(dt).count();
      if (seconds > 0) {
        std::lock_guard<std::mutex> fps_lock(draw_fps_mu_);
        // The first sample is taken as it is, later ones are smoothed. With 10 held and a gap of
        // 0.05 s (20 fps), the new value is 8.5 + 3 = 11.5.
        draw_fps_ = draw_fps_ <= 0 ? 1.0 / seconds : 0.85 * draw_fps_ + 0.15 * (1.0 / seconds);
      }
    }
    // From here the frame counts as drawn for the throttle, usable or not.
    last_draw_ = now;
  }
  // Conversion and drawing run after the throttle lock is released, so wants_frame() does not wait
  // for them.
  const std::optional<frame::RgbImage> image = frame::rgb_from_hwc(data, width, height, channels);
  if (!image) return;
  if (terminal_) terminal_->draw(*image, *shared_);
  if (server_) {
    // Encoding happens before frame_mu is taken, which keeps the lock down to a move. If encoding
    // fails, the previous frame stays in place.
    std::optional<korvex_spaces::Bytes> bytes = frame::encode(*image, png_, quality_);
    if (bytes) {
      std::lock_guard<std::mutex> lock(shared_->frame_mu);
      shared_->frame = std::move(*bytes);
    }
  }
}

// Only a hint: it claims no slot, and feed_frame() checks the interval again.
bool Viewer::wants_frame() {
  std::lock_guard<std::mutex> lock(last_draw_mu_);
  return !last_draw_ || Clock::now() - *last_draw_ >= interval_;
}

void Viewer::feed_hud(Hud hud) {
  {
    std::lock_guard<std::mutex> lock(draw_fps_mu_);
    // Overwrites whatever rate the caller put in. The two locks are taken one after the other,
    // never nested.
    hud.fps = draw_fps_;
  }
  std::lock_guard<std::mutex> lock(shared_->hud_mu);
  shared_->hud = std::move(hud);
}

void Viewer::set_sources(std::vector<std::string> sources, std::size_t selected) {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->sources_mu);
    shared_->sources = std::move(sources);
    count = shared_->sources.size();
  }
  // Clamped to the last source: 7 with three sources stores 2.
  shared_->selected.store(count == 0 ? 0 : std::min(selected, count - 1));
}

std::optional<std::string> Viewer::selected_source() {
  std::lock_guard<std::mutex> lock(shared_->sources_mu);
  const std::size_t i = shared_->selected.load();
  // The selection is stored outside the sources lock, so it can briefly point past a list that has
  // just shrunk. An empty list ends here too.
  if (i >= shared_->sources.size()) return std::nullopt;
  return shared_->sources[i];
}

bool Viewer::should_quit() const { return shared_->quit.load(); }

// Reading and clearing are one atomic step, so a request arriving in between is not lost.
bool Viewer::take_skip() { return shared_->skip.exchange(false); }

std::optional<std::uint16_t> Viewer::http_port() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

}  // namespace korvex_viewer
