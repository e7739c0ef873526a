// What one render answers: an encoded frame (PNG where the Python
// environment servers produce it), or none.
#pragma once

#include <optional>

#include "korvex_spaces/bytes.hpp"

namespace korvex_spaces::render {

struct RenderResult {
  std::optional<Bytes> frame;

  bool operator==(const RenderResult&) const = default;
};

}  // namespace korvex_spaces::render
