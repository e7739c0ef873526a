/*
 * Stateless helpers that create episode ids, swap in rolled ones, derive reset seeds, read success
 * flags and tell the time.
 */
#include "korvex_runtime/episodes.hpp"

#include <ctime>
#include <limits>

#include "korvex_base/fnv1a.hpp"
#include "korvex_base/uuid.hpp"

namespace korvex_runtime {

std::string mint_episode_id() { return korvex_base::to_string(korvex_base::Uuid::now_v7()); }

std::vector<std::string> mint_episode_ids(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(mint_episode_id());
  return ids;
}

std::vector<std::string> episode_ids_with_roll(std::vector<std::string> episode_ids,
                                               std::span<const std::uint32_t> env_indices,
                                               const std::map<std::uint32_t, std::string>& rolls) {
  for (const auto& [env_index, new_id] : rolls) {
    // The shorter of the two lists bounds the search, and only the first matching lane changes.
    // With env_indices {4, 6}, a roll for 6 replaces episode_ids[1].
    for (std::size_t lane = 0; lane < env_indices.size() && lane < episode_ids.size(); ++lane) {
      if (env_indices[lane] == env_index) {
        episode_ids[lane] = new_id;
        break;
      }
    }
  }
  return episode_ids;
}

std::int64_t deterministic_reset_seed(std::uint64_t base, std::string_view text, std::uint64_t a, std::uint64_t b) {
  korvex_base::Fnv1a h;
  // The order and separators are part of the result: changing either changes the seeds.
  h.u64_le(base).byte(0xff).bytes(text).byte(0xfd).u64_le(a).byte(0xfc).u64_le(b);
  // Clearing the top bit keeps the seed non-negative as a signed value.
  return static_cast<std::int64_t>(h.value() & 0x7fffffffffffffffULL);
}

namespace {

std::optional<bool> flag_of(const korvex::spaces::v1::MetaValue& v) {
  using Kind = korvex::spaces::v1::MetaValue::KindCase;
  switch (v.kind_case()) {
    case Kind::kInteger:
      return v.integer() != 0;
    case Kind::kNumber:
      return !(v.number() == 0.0);
    case Kind::kBool:
      return v.bool_();
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<bool> success_from_final_info(const korvex::spaces::v1::MetaMap* final_info) {
  if (final_info == nullptr) return std::nullopt;
  const auto& entries = final_info->entries();
  for (const char* key : {"is_success", "success"}) {
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    // Tests whether a flag was read, not whether it is true. A false "is_success" is returned as
    // it is, while one holding text falls through to "success".
    if (auto flag = flag_of(it->second)) return flag;
  }
  return std::nullopt;
}

std::int64_t unix_ns_from(std::int64_t secs, std::int64_t nanos) {
  if (secs < 0) return 0;
  std::int64_t out = 0;
  // 2 s and 5 ns give 2,000,000,005, while 9,223,372,037 s overflows the product and gives the
  // maximum.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &out) || __builtin_add_overflow(out, nanos, &out))
    return std::numeric_limits<std::int64_t>::max();
  return out < 0 ? 0 : out;
}

std::int64_t now_unix_ns() {
  timespec ts{};
  // A failed clock read gives 0, the same value as a time before the epoch.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return unix_ns_from(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec));
}

}  // namespace korvex_runtime
