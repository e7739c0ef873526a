// The registry that numbers and labels every episode a route has seen, by
// episode id. Records are never removed, so a completed episode is always
// found again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex_runtime {

struct EpisodeRecord {
  std::string label;  // "ep-000001"
  std::int64_t number = 0;
  std::int32_t index = 0;  // position of the id in the batch that registered it
  bool follows_previous = false;

  friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};

// "ep-" and the number, zero-padded to at least six digits.
std::string episode_label(std::int64_t number);

class EpisodeRecordRegistry {
 public:
  struct Ensured {
    std::vector<std::string> labels;  // one per id, empty for an empty id
    std::vector<std::pair<std::string, EpisodeRecord>> created;
  };

  // Registers every non-empty id not seen before, numbered by the caller's
  // number for its position when given, else by the running count.
  Ensured ensure_for_slots(const std::vector<std::string>& episode_ids, bool follows_previous,
                           const std::vector<std::optional<std::int64_t>>& numbers);

  const EpisodeRecord* find(std::string_view episode_id) const;
  std::int64_t minted() const { return minted_; }
  std::size_t size() const { return records_.size(); }

 private:
  std::int64_t minted_ = 0;
  std::map<std::string, EpisodeRecord, std::less<>> records_;
};

}  // namespace korvex_runtime
