// The text forms shared by the messages, notes and describe lines of adapter
// resolution: quoted paths and names, bracketed lists of quoted names,
// rotation encodings and accept sets, and (lo, hi) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/accept_set.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters {

// The path's display text, quoted: "obs.cams[1]", "<root>".
std::string quoted_path(const NodePath& path);

// ["a", "b"]: each text quoted, in the order given; [] when empty.
std::string quoted_list(std::span<const std::string> texts);
std::string quoted_list(std::span<const std::string_view> texts);

// The keys of a role-keyed ordered map, ascending, as a quoted list.
template <typename Map>
std::string quoted_keys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return quoted_list(keys);
}

// None, or the encoding's name quoted.
std::string quoted_encoding(std::optional<spec::RotationEncoding> encoding);

// None when absent; a single entry's name quoted; otherwise the quoted list
// of every entry as written, in declared order.
std::string quoted_accept_set(const spec::AcceptSet<spec::RotationEncoding>* set);

// [-3, -2, -1, 0].
std::string int_list(std::span<const std::int32_t> values);

// (0.0, 1.0), (1e-7, 2.5e16): both ends in the exact float form.
std::string pair_text(const spec::Range& range);

}  // namespace korvex_adapters
