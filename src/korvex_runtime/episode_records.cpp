/*
 * Gives each new non-empty episode id a number and label, and returns the stored label whenever
 * the id comes back. Records are stored as the batch is walked, so an id repeated within it reuses
 * the first one's record.
 */
#include "korvex_runtime/episode_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "korvex_base/saturating.hpp"

namespace korvex_runtime {

std::string episode_label(std::int64_t number) { return fmt::format("ep-{:06}", number); }

EpisodeRecordRegistry::Ensured EpisodeRecordRegistry::ensure_for_slots(
    const std::vector<std::string>& episode_ids, bool follows_previous,
    const std::vector<std::optional<std::int64_t>>& numbers) {
  Ensured out;
  out.labels.reserve(episode_ids.size());
  for (std::size_t p = 0; p < episode_ids.size(); ++p) {
    const std::string& id = episode_ids[p];
    if (id.empty()) {
      out.labels.emplace_back();
      continue;
    }
    if (auto it = records_.find(id); it != records_.end()) {
      out.labels.push_back(it->second.label);
      continue;
    }
    // The count advances even when the caller supplies the number. In a new registry, an episode
    // numbered 7 by the caller is followed by number 2 if the next has none.
    minted_ = korvex_base::saturating_add(minted_, std::int64_t{1});
    std::int64_t number = p < numbers.size() && numbers[p] ? *numbers[p] : minted_;
    constexpr auto kMaxIndex = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    EpisodeRecord record{episode_label(number), number, static_cast<std::int32_t>(std::min(p, kMaxIndex)),
                         follows_previous};
    out.labels.push_back(record.label);
    records_.emplace(id, record);
    out.created.emplace_back(id, std::move(record));
  }
  return out;
}

const EpisodeRecord* EpisodeRecordRegistry::find(std::string_view episode_id) const {
  auto it = records_.find(episode_id);
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace korvex_runtime
