// The hidden `viewtest` command: a synthetic animated picture and HUD fed to
// the frame viewer at a chosen rate, to try the terminal graphics and the web
// page on a given terminal or over an SSH port forward.
#pragma once

#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "korvex_cli/cli/command.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::viewtest {

inline constexpr std::uint32_t kWidth = 240;
inline constexpr std::uint32_t kHeight = 180;
inline constexpr std::uint32_t kBoxSize = 48;

struct Box {
  float x = 20.0F;
  float y = 20.0F;
  float vx = 2.3F;
  float vy = 1.7F;

  // One tick of movement, bouncing off the picture's edges.
  void advance();
};

// Picture number `index`: three drifting sine bands and the box, RGB rows top to bottom.
void make_frame(std::uint32_t index, const Box& box, std::span<std::uint8_t> buffer);

tl::expected<void, Error> run(const cli::ViewtestArgs& args, Writer& err);

}  // namespace korvex_cli::viewtest
