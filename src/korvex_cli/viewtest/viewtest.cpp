/*
 * Drives the viewer with made-up data, one loop turn per frame. run picks the outputs, reports the
 * viewer's warnings and then, for each frame, moves the box, draws into one reused buffer and
 * feeds a HUD computed from the frame number. Since picture and numbers depend only on the frame
 * count and the box, every run shows the same sequence. The loop ends after the requested frames
 * or when the viewer asks to quit.
 */
#include "korvex_cli/viewtest/viewtest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "korvex_viewer/viewer.hpp"

namespace korvex_cli::viewtest {

namespace {

// Maps a sine value from -1..1 to 0..255, dropping the fraction: 0 gives 127.5 and so 127. The
// clamp keeps rounding from pushing the value out of the byte's range.
std::uint8_t channel(float v) {
  float scaled = std::clamp((v * 0.5F + 0.5F) * 255.0F, 0.0F, 255.0F);
  return static_cast<std::uint8_t>(scaled);
}

// Converting a negative float to an unsigned type is undefined, so anything not above zero becomes
// 0.
std::uint32_t corner(float v) { return v > 0.0F ? static_cast<std::uint32_t>(v) : 0U; }

}  // namespace

void Box::advance() {
  x += vx;
  y += vy;
  // The right limit is 240 - 48 = 192. From 190 a step of 2.3 reaches 192.3, so the speed turns to
  // -2.3 and x is set back to 192; the next tick gives 189.7. Without setting it back, a box still
  // past the edge could turn round again.
  if (x <= 0.0F || x + static_cast<float>(kBoxSize) >= static_cast<float>(kWidth)) {
    vx = -vx;
    x = std::min(std::max(x, 0.0F), static_cast<float>(kWidth - kBoxSize));
  }
  if (y <= 0.0F || y + static_cast<float>(kBoxSize) >= static_cast<float>(kHeight)) {
    vy = -vy;
    y = std::min(std::max(y, 0.0F), static_cast<float>(kHeight - kBoxSize));
  }
}

// The buffer must hold at least 240 * 180 * 3 = 129600 bytes; the writes are not bounds-checked.
void make_frame(std::uint32_t index, const Box& box, std::span<std::uint8_t> buffer) {
  const float t = static_cast<float>(index) * 0.05F;
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    // Dividing by one less than the height makes the last row exactly 1.
    const float fy = static_cast<float>(y) / static_cast<float>(kHeight - 1);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(kWidth - 1);
      buffer[i++] = channel(std::sin(fx * 6.0F + t));
      buffer[i++] = channel(std::sin(fy * 6.0F + 1.3F * t + 2.0F));
      buffer[i++] = channel(std::sin((fx + fy) * 6.0F + 0.7F * t + 4.0F));
    }
  }
  const std::uint32_t x0 = corner(box.x);
  const std::uint32_t y0 = corner(box.y);
  // The upper bounds cut the box at the picture's edge, so a box placed too far right or down
  // writes nothing outside.
  for (std::uint32_t y = y0; y < std::min(y0 + kBoxSize, kHeight); ++y) {
    for (std::uint32_t x = x0; x < std::min(x0 + kBoxSize, kWidth); ++x) {
      const bool border = y < y0 + 2 || y >= y0 + kBoxSize - 2 || x < x0 + 2 || x >= x0 + kBoxSize - 2;
      const std::uint8_t v = border ? 10 : 255;
      // Three bytes per pixel, row by row: x = 20, y = 20 starts at (20 * 240 + 20) * 3 = 14460.
      std::uint8_t* px = &buffer[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      px[0] = v;
      px[1] = v;
      px[2] = v;
    }
  }
}

tl::expected<void, Error> run(const cli::ViewtestArgs& args, Writer& err) {
  std::vector<korvex_viewer::Output> outputs;
  // The terminal is used unless an HTTP port is given alone; asking for both without a port leaves
  // just the terminal.
  if (!args.http || args.both) outputs.emplace_back(korvex_viewer::TerminalOutput{});
  if (args.http) outputs.emplace_back(korvex_viewer::HttpOutput{*args.http});
  korvex_viewer::Viewer viewer(outputs, args.fps, false, 80);

  const std::vector<std::string> warnings = viewer.warnings();
  if (!warnings.empty()) {
    std::string text;
    for (const auto& w : warnings) text += w + "\n";
    const std::filesystem::path file = std::filesystem::absolute("viewtest.warnings");
    bool saved = false;
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
      // Flushing before the check brings out write errors that buffering would hide, and the block
      // closes the file before its path is announced.
      saved = static_cast<bool>(out.flush());
    }
    for (const auto& w : warnings) {
      if (auto r = err.write_all("[viewtest] WARNING: " + w + "\n"); !r) return r;
    }
    // The file replaces any earlier one in the working directory, so the run says where it went.
    if (saved) {
      if (auto r = err.write_all(fmt::format("[viewtest] warnings also written to {}\n", file.string())); !r) return r;
    }
  }
  viewer.set_sources({"demo"}, 0);
  if (args.http) {
    if (auto r = err.write_all(fmt::format(
            "[viewtest] http viewer on http://localhost:{0}  (over SSH: ssh -L {0}:localhost:{0} \u2026)\n", *args.http));
        !r) {
      return r;
    }
  }

  // At least 1, because the elapsed time below is divided by it.
  const std::uint32_t rate = std::max<std::uint32_t>(args.fps, 1);
  const auto interval = viewer.interval();
  Box box;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kWidth) * kHeight * 3);
  double reward = 0.0;
  for (std::uint32_t j = 0; j < args.frames; ++j) {
    box.advance();
    // The box has already moved, so skipping a picture the viewer does not want leaves the motion
    // in step with the frame number.
    if (!args.no_frames && viewer.wants_frame()) {
      make_frame(j, box, buffer);
      viewer.feed_frame(korvex_spaces::ByteSpan(buffer.data(), buffer.size()), kWidth, kHeight, 3);
    }
    const double t = static_cast<double>(j);
    const double s = std::sin(0.1 * t);
    const double c = std::cos(0.07 * t);
    reward += 0.1 * s;
    korvex_viewer::Hud hud;
    hud.step = j;
    hud.reward = reward;
    hud.outcome = "running";
    hud.fps = 0.0;
    hud.model_ms = 60.0 + 25.0 * std::abs(s);
    hud.env_ms = 12.0 + 6.0 * std::abs(c);
    hud.sps = rate;
    hud.elapsed_s = t / rate;
    hud.episode = 1;
    hud.episodes = 1;
    hud.seed = 0;
    hud.width = kWidth;
    hud.height = kHeight;
    // Runs from 1 to 8 and starts over: frame 7 gives 8, frame 8 gives 1.
    hud.chunk_pos = static_cast<std::int64_t>(j % 8) + 1;
    hud.chunk_len = 8;
    viewer.feed_hud(std::move(hud));
    if (viewer.should_quit()) break;
    std::this_thread::sleep_for(interval);
  }
  return err.write_all("[viewtest] done.\n");
}

}  // namespace korvex_cli::viewtest
