// The heads-up values a caller hands to the viewer whole: step, reward and
// timing figures of the running evaluation, shown beside the frame.
#pragma once

#include <cstdint>
#include <string>

namespace korvex_viewer {

struct Hud {
  std::int64_t step = 0;
  double reward = 0.0;  // cumulative, computed by the caller
  std::string outcome;  // shown only when non-empty
  double fps = 0.0;     // replaced by the viewer's own drawing rate
  double model_ms = 0.0;
  double env_ms = 0.0;
  double sps = 0.0;
  double elapsed_s = 0.0;
  std::int64_t episode = 0;
  std::int64_t episodes = 0;  // 0 when the caller has no count
  std::int64_t seed = -1;     // negative: no seed
  std::uint32_t width = 0;    // 0 hides the size
  std::uint32_t height = 0;
  std::int64_t chunk_pos = 0;
  std::int64_t chunk_len = 0;  // below 2 hides the chunk

  bool operator==(const Hud&) const = default;
};

}  // namespace korvex_viewer
