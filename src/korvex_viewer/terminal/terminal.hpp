// The terminal display: takes over the controlling terminal for a viewer's
// lifetime (raw keys, alternate screen, hidden cursor), draws every accepted
// frame as a full screen and runs the key thread "korvex-viewer-keys" that
// turns key presses into the viewer's requests. Released, it restores the
// terminal exactly.
#pragma once

#include <memory>
#include <thread>

#include "korvex_viewer/frame/rgb_image.hpp"
#include "korvex_viewer/graphics/graphics_mode.hpp"
#include "korvex_viewer/http_shared.hpp"

namespace korvex_viewer::terminal {

namespace internal {
class RawMode;
}

class Terminal {
 public:
  // Null when the terminal cannot be taken over (standard output not a
  // terminal, raw mode refused, another display already holds it).
  static std::unique_ptr<Terminal> start(std::shared_ptr<HttpShared> shared);

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Keeps a copy for redraws after a resize, then draws the screen.
  void draw(const frame::RgbImage& image, HttpShared& shared);

  graphics::GraphicsMode mode() const { return mode_; }

  struct KeyState;

 private:
  Terminal(std::unique_ptr<internal::RawMode> raw, graphics::GraphicsMode mode, std::shared_ptr<KeyState> state);

  std::unique_ptr<internal::RawMode> raw_;
  graphics::GraphicsMode mode_;
  std::shared_ptr<KeyState> state_;
  std::thread keys_;
};

}  // namespace korvex_viewer::terminal
