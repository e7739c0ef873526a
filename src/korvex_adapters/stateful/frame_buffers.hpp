// Per-episode frame history of one route: for every frame-stacked image
// input a window of the last processed frames, and the last environment step
// seen, so a gap in the steps is caught. No lock of its own: the owner
// serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/image.hpp"
#include "korvex_spaces/tensor.hpp"

namespace korvex_adapters::stateful {

using korvex_spaces::Tensor;

// Oldest frame first; after the first push it always holds `span` frames.
struct Window {
  std::deque<Tensor> frames;

  // The first push pads the window with span - 1 frames: copies sharing the
  // frame's storage (first), or frames of the black level (black; 0 when
  // absent, taken through f32). Later pushes drop the oldest frame.
  tl::expected<void, std::string> push(Tensor frame, std::uint32_t span, spec::StackPad stack_pad,
                                       std::optional<double> black);
};

struct EpisodeHistory {
  std::optional<std::int64_t> last_step;
  std::map<std::string, Window, std::less<>> windows;  // by placement key
};

class FrameBuffers {
 public:
  // Episodes end only by reset, release or close; a client that never resets
  // would otherwise grow the history without bound.
  static constexpr std::size_t kDefaultMaxEpisodes = 4096;

  // At least one episode is always held.
  explicit FrameBuffers(std::size_t max_episodes = kDefaultMaxEpisodes);

  void clear();
  // An id that is not held is ignored.
  void evict(std::string_view episode_id);
  // A new id gets an empty history; when the buffers are full the oldest
  // episode is dropped first, with a warning.
  EpisodeHistory& episode(const std::string& episode_id);

  // Every frame of every window counted in full, shared storage or not.
  std::uint64_t state_bytes() const;
  std::size_t episode_count() const { return episodes_.size(); }
  std::size_t max_episodes() const { return max_episodes_; }

  // The episode's first step is taken whatever its number; every later step
  // must follow the last one. A refused step leaves the last step unchanged.
  tl::expected<void, std::string> advance_step(const std::string& episode_id, std::int64_t step);

 private:
  struct Held {
    EpisodeHistory history;
    std::uint64_t created = 0;
  };
  std::unordered_map<std::string, Held> episodes_;
  std::map<std::uint64_t, std::string> by_age_;  // creation order, oldest first
  std::uint64_t next_created_ = 0;
  std::size_t max_episodes_;
};

}  // namespace korvex_adapters::stateful
