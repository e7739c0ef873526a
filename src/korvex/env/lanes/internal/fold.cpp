/*
 * Merges the parts that several lanes return for one request into one reply, while a lone part
 * passes through untouched.
 */
#include "korvex/env/lanes/internal/fold.hpp"

#include <algorithm>
#include <string>

#include "korvex_base/saturating.hpp"

namespace korvex::env::lanes {

using korvex_proto::EndpointPhases;
using korvex_spaces::MetaList;
using korvex_spaces::MetaMap;
using korvex_spaces::MetaValue;

std::optional<MetaMap> batch_infos(std::vector<std::optional<MetaMap>> infos, const std::optional<std::vector<bool>>& done) {
  if (infos.size() == 1) return std::move(infos.front());
  if (std::none_of(infos.begin(), infos.end(), [](const auto& i) { return i.has_value(); })) return std::nullopt;

  MetaList flags;
  // The flags keep their own length and nothing here compares it with the number of infos, so the
  // caller must pass one flag per lane for the two lists to line up.
  if (done) {
    flags.reserve(done->size());
    for (bool d : *done) flags.push_back(MetaValue::boolean(d));
  } else {
    flags.assign(infos.size(), MetaValue::boolean(true));
  }
  MetaList per_lane;
  per_lane.reserve(infos.size());
  for (auto& info : infos) per_lane.push_back(MetaValue::map(info ? std::move(*info) : MetaMap{}));

  MetaMap batched;
  batched.emplace("final_info", MetaValue::list(std::move(per_lane)));
  batched.emplace("_final_info", MetaValue::list(std::move(flags)));
  return batched;
}

EndpointPhases fold_phases(std::span<const EndpointPhases> phases) {
  if (phases.size() == 1) return phases.front();
  EndpointPhases folded;
  if (phases.empty()) return folded;
  std::uint64_t max_user = 0;
  // The minimum starts from a real record, because starting from zero would pin it there and make
  // the skew equal the maximum.
  std::uint64_t min_user = phases.front().user_ns;
  for (const auto& p : phases) {
    folded.decode_ns = korvex_base::saturating_add(folded.decode_ns, p.decode_ns);
    folded.user_ns = korvex_base::saturating_add(folded.user_ns, p.user_ns);
    folded.encode_ns = korvex_base::saturating_add(folded.encode_ns, p.encode_ns);
    folded.queue_ns = std::max(folded.queue_ns, p.queue_ns);
    max_user = std::max(max_user, p.user_ns);
    min_user = std::min(min_user, p.user_ns);
  }
  // User times of 30, 50 and 10 give a skew of 40; with 0, 50 and 10 it is 50.
  if (max_user != 0) folded.lane_skew_ns = max_user - min_user;
  return folded;
}

}  // namespace korvex::env::lanes
