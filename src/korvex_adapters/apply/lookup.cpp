/*
 * Finds values in an observation and turns them into flat f32 vectors. resolve_in_obs picks the
 * top-level entry, then follows the remaining segments by pointer, so its result points into the
 * caller's map. numeric_vector starts with an empty buffer and passes it to append_numeric, which
 * recurses through lists and adds to that same buffer. Both report failure as text, and the small
 * helpers for key lists, kinds and paths supply the wording.
 */
#include "korvex_base/text.hpp"
#include "korvex_adapters/apply/lookup.hpp"

#include <fmt/format.h>

namespace korvex_adapters::apply {

using korvex_base::escaped_in_place;

namespace {

std::string key_list(const ValueMap& map) { return fmt::format("{}", fmt::join(single_quoted_keys(map), ", ")); }

tl::expected<void, std::string> append_numeric(const Value& value, std::vector<float>& out) {
  const Value* current = &value;
  // Unwraps nested maps in a loop, so {"data": {"data": 5}} reaches 5 and the switch below never
  // meets a map. Keys beside "data" are ignored.
  while (const ValueMap* map = current->as_map()) {
    auto data = map->find("data");
    if (data == map->end())
      return tl::unexpected(fmt::format("expected numeric payload mapping with a 'data' key, got keys [{}]", key_list(*map)));
    current = &data->second;
  }
  switch (current->kind()) {
    case Value::Kind::Tensor: {
      const auto values = to_f32_vec(*current->as_tensor());
      out.insert(out.end(), values.begin(), values.end());
      return {};
    }
    case Value::Kind::Number: out.push_back(static_cast<float>(*current->as_number())); return {};
    case Value::Kind::List:
      // Flattens depth first: [1, [2, 3]] appends 1, 2, 3, and an empty list succeeds with nothing
      // added. Items before a failing one stay in out, so the caller has to drop the buffer on
      // error, as numeric_vector does.
      for (const Value& item : *current->as_list()) {
        if (auto ok = append_numeric(item, out); !ok) return ok;
      }
      return {};
    case Value::Kind::Text: return tl::unexpected(std::string("expected a numeric value, got text"));
    case Value::Kind::Bytes: return tl::unexpected(std::string("bytes values are only valid for image adapter inputs"));
    case Value::Kind::Map: break;  // followed above
  }
  return {};
}

}  // namespace

std::string_view kind_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Tensor: return "a tensor";
    case Value::Kind::Text: return "text";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Number: return "a number";
    case Value::Kind::List: return "a list";
    case Value::Kind::Map: return "a map";
  }
  return "a value";
}

// Rebuilds a NodePath because to_string formats whole paths; a partial path is then spelled the
// same way as a full one.
std::string path_display(std::span<const PathSeg> segments) {
  NodePath path;
  for (const PathSeg& seg : segments) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      path = path.push_key(*key);
    } else {
      path = path.push_index(std::get<std::uint64_t>(seg));
    }
  }
  return to_string(path);
}

tl::expected<const Value*, std::string> resolve_in_obs(const ObsMap& observation, const NodePath& source) {
  const auto& segments = source.segments();
  // Only a leading key names a top-level entry. For ["cam", 0] the entry is "cam" and [0] is left
  // to walk; for [2] or an empty path the entry is "<obs>" and no segment is used up.
  const auto* first_key = segments.empty() ? nullptr : std::get_if<std::string>(&segments.front());
  const std::string_view entry = first_key ? std::string_view(*first_key) : kWholeObservationKey;
  auto found = observation.find(entry);
  if (found == observation.end()) {
    return tl::unexpected(fmt::format("observation is missing entry '{}' for source '{}'; available: [{}]",
                                      escaped_in_place(entry),
                                      escaped_in_place(to_string(source)), key_list(observation)));
  }
  // One test sets both offset and length, so an empty path gives an empty span and the length
  // cannot wrap below zero. The errors in the loop print this remainder, without the entry's key.
  const std::span<const PathSeg> walked(segments.data() + (first_key ? 1 : 0), segments.size() - (first_key ? 1 : 0));
  const Value* current = &found->second;
  for (const PathSeg& seg : walked) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      const ValueMap* map = current->as_map();
      if (!map) {
        return tl::unexpected(fmt::format("observation path '{}' expected a Dict at '{}', got {}",
                                          escaped_in_place(path_display(walked)),
                                          escaped_in_place(*key), kind_name(*current)));
      }
      auto next = map->find(*key);
      if (next == map->end()) {
        return tl::unexpected(fmt::format("observation path '{}' is missing key '{}'; available: [{}]",
                                          escaped_in_place(path_display(walked)),
                                          escaped_in_place(*key), key_list(*map)));
      }
      current = &next->second;
    } else {
      const std::uint64_t index = std::get<std::uint64_t>(seg);
      const ValueList* list = current->as_list();
      if (!list) {
        return tl::unexpected(fmt::format("observation path '{}' expected a Tuple at [{}], got {}",
                                          escaped_in_place(path_display(walked)),
                                          index, kind_name(*current)));
      }
      // The index is unsigned, so the upper bound is the only check needed; an empty list rejects
      // every index.
      if (index >= list->size()) {
        return tl::unexpected(fmt::format("observation path '{}' index [{}] is out of range (len {})",
                                          escaped_in_place(path_display(walked)), index, list->size()));
      }
      current = &(*list)[index];
    }
  }
  return current;
}

tl::expected<std::vector<float>, std::string> numeric_vector(const Value& value) {
  std::vector<float> out;
  if (auto ok = append_numeric(value, out); !ok) return tl::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace korvex_adapters::apply
