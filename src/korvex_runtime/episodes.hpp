// Episode identity and reset seeding for the runtime driver: fresh episode
// ids, applying pending episode rolls to a group's ids, the seed derived for
// a reset, the success flag of a completed episode and the wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/spaces/v1/spaces.pb.h"

namespace korvex_runtime {

// A UUID version 7 of the current time, hyphenated lower-case text.
std::string mint_episode_id();
std::vector<std::string> mint_episode_ids(std::size_t count);

// Replaces the id of every lane that has a pending roll (env index -> new id)
// with the roll's id; rolls for lanes not in `env_indices` are ignored.
std::vector<std::string> episode_ids_with_roll(std::vector<std::string> episode_ids,
                                               std::span<const std::uint32_t> env_indices,
                                               const std::map<std::uint32_t, std::string>& rolls);

// FNV-1a 64 over base (8 bytes, little end first), 0xff, text, 0xfd, a (8
// bytes), 0xfc, b (8 bytes), with the top bit cleared: the same inputs give
// the same seed in every run.
std::int64_t deterministic_reset_seed(std::uint64_t base, std::string_view text, std::uint64_t a, std::uint64_t b);

// "is_success", else "success", read when it holds an integer (not 0), a
// number (not 0.0; NaN counts as true) or a bool; none otherwise, and for no
// map or an empty one.
std::optional<bool> success_from_final_info(const korvex::spaces::v1::MetaMap* final_info);

// Nanoseconds since the Unix epoch: 0 before the epoch, the largest signed
// 64-bit value when the count does not fit.
std::int64_t now_unix_ns();
std::int64_t unix_ns_from(std::int64_t secs, std::int64_t nanos);

}  // namespace korvex_runtime
