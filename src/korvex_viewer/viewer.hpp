// The frame viewer an evaluation loop feeds once per step with one camera
// frame and the HUD values. It throttles drawing to a frame rate, fans the
// frame out to the terminal and the local web page, and collects the user's
// requests (quit, end the episode, select a source). It never fails: an
// output that cannot start becomes a warning, a bad frame is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/http_shared.hpp"
#include "korvex_viewer/hud.hpp"

namespace korvex_viewer {

namespace terminal {
class Terminal;
}
namespace http {
class Server;
}

struct TerminalOutput {};
struct HttpOutput {
  std::uint16_t port = 0;  // on 127.0.0.1; 0 picks a free port
};
using Output = std::variant<TerminalOutput, HttpOutput>;

class Viewer {
 public:
  Viewer(const std::vector<Output>& outputs, std::uint32_t fps, bool png, std::uint8_t quality);
  ~Viewer();  // stops the page server, then restores the terminal
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Offers one HWC uint8 frame; dropped when it comes within the frame
  // interval of the last accepted one or cannot be converted.
  void feed_frame(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height, std::uint32_t channels);
  bool wants_frame();
  // Replaces the HUD; its fps becomes the viewer's measured drawing rate.
  void feed_hud(Hud hud);
  void set_sources(std::vector<std::string> sources, std::size_t selected);
  std::optional<std::string> selected_source();
  bool should_quit() const;
  // Reads and clears the skip request: true at most once per request.
  bool take_skip();
  std::vector<std::string> warnings() const { return warnings_; }

  // The page server's port, when it is serving.
  std::optional<std::uint16_t> http_port() const;
  std::shared_ptr<HttpShared> shared() const { return shared_; }
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  using Clock = std::chrono::steady_clock;

  std::vector<std::string> warnings_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<HttpShared> shared_;
  std::unique_ptr<terminal::Terminal> terminal_;
  std::unique_ptr<http::Server> server_;
  std::mutex last_draw_mu_;
  std::optional<Clock::time_point> last_draw_;
  std::mutex draw_fps_mu_;
  double draw_fps_ = 0.0;
  bool png_;
  std::uint8_t quality_;
};

}  // namespace korvex_viewer
