/*
 * Holds the frame windows and last step of each episode, up to a fixed number of episodes. The
 * history sits in a hash map by id, and a second map orders the same ids by a creation counter to
 * find the one to drop. The two maps must change together, as clear, evict and episode do. Looking
 * up an unknown id through episode creates it, which may push out another.
 */
#include "korvex_adapters/stateful/frame_buffers.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::stateful {

namespace log = korvex_base::log;

tl::expected<void, std::string> Window::push(Tensor frame, std::uint32_t span, spec::StackPad stack_pad,
                                             std::optional<double> black) {
  if (frames.empty()) {
    Tensor pad = frame;  // shares the frame's storage
    if (stack_pad == spec::StackPad::Black) {
      // Rounding through float gives the padding float32 precision: a level of 0.1 becomes about
      // 0.100000001.
      const double level = black ? static_cast<double>(static_cast<float>(*black)) : 0.0;
      const std::vector<double> values(frame.numel(), level);
      auto filled = apply::encode_f64_to(values, frame.shape(), frame.dtype());
      // Returning before anything is pushed leaves the window empty, so the next push pads again.
      if (!filled) return tl::unexpected(std::move(filled.error()));
      pad = std::move(*filled);
    }
    // Starts at 1 because the real frame takes the last place: span 4 adds three pads, while span
    // 1 or 0 adds none.
    for (std::uint32_t i = 1; i < span; ++i) frames.push_back(pad);
  } else {
    while (frames.size() >= std::max<std::uint32_t>(span, 1)) frames.pop_front();
  }
  frames.push_back(std::move(frame));
  return {};
}

FrameBuffers::FrameBuffers(std::size_t max_episodes) : max_episodes_(std::max<std::size_t>(max_episodes, 1)) {}

void FrameBuffers::clear() {
  episodes_.clear();
  by_age_.clear();
}

void FrameBuffers::evict(std::string_view episode_id) {
  auto it = episodes_.find(std::string(episode_id));
  if (it == episodes_.end()) return;
  // Erased first, because the creation number is read from the entry that the next line destroys.
  by_age_.erase(it->second.created);
  episodes_.erase(it);
}

EpisodeHistory& FrameBuffers::episode(const std::string& episode_id) {
  // A lookup does not renew the age: with room for two, A then B created, a new C drops A even if
  // A was used last. The returned reference survives later insertions but not the removal of its
  // episode.
  if (auto it = episodes_.find(episode_id); it != episodes_.end()) return it->second.history;
  while (episodes_.size() >= max_episodes_ && !by_age_.empty()) {
    const auto oldest = by_age_.begin();
    KVX_WARN("korvex_adapters::stateful", "frame history is full; dropping the oldest episode",
             log::field("episode", std::string_view(oldest->second)),
             log::field("max_episodes", static_cast<std::uint64_t>(max_episodes_)));
    // The id lives in the by_age_ node, so that node has to go last.
    episodes_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  const std::uint64_t created = next_created_++;
  by_age_.emplace(created, episode_id);
  return episodes_.emplace(episode_id, Held{EpisodeHistory{}, created}).first->second.history;
}

std::uint64_t FrameBuffers::state_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, held] : episodes_)
    for (const auto& [key, window] : held.history.windows)
      for (const auto& frame : window.frames) total += frame.nbytes();
  return total;
}

tl::expected<void, std::string> FrameBuffers::advance_step(const std::string& episode_id, std::int64_t step) {
  // Runs before the step is checked, so even a first call here can create the episode and drop the
  // oldest.
  auto& history = episode(episode_id);
  if (history.last_step) {
    const std::int64_t last = *history.last_step;
    // Guards last + 1 below, which would overflow a signed integer. After step 4 only 5 is
    // accepted; a repeated 4 or a skipped-to 6 is refused.
    if (last == std::numeric_limits<std::int64_t>::max())
      return tl::unexpected(fmt::format(
          "observation history for episode {} cannot advance past step {}: no step number follows it; reset the "
          "episode",
          korvex_base::escaped_in_place(episode_id), last));
    if (step != last + 1)
      return tl::unexpected(
          fmt::format("observation history for episode {} is not consecutive: step {} arrived after step {} "
                      "(expected {}); every env step of the episode must reach the model exactly once, in order",
                      korvex_base::escaped_in_place(episode_id), step, last, last + 1));
  }
  history.last_step = step;
  return {};
}

}  // namespace korvex_adapters::stateful
