// The split tag of an environment's observation tags: one flat numeric
// vector holding several roles side by side, cut into consecutive spans.
// A span without a role is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex_adapters/spec/accept_set.hpp"
#include "korvex_adapters/spec/extras.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// One field object as read, before its checks.
struct FieldWire {
  std::optional<std::string> role;
  std::uint32_t dim = 0;
  std::optional<AcceptSet<RotationEncoding>> encoding;
  std::optional<Range> range;
  std::optional<std::string> frame;
  Extras extras;

  friend bool operator==(const FieldWire&, const FieldWire&) = default;
};

struct Field : FieldWire {
  // dim at least 1; a skip carries no encoding, range or frame.
  static tl::expected<Field, std::string> try_from(FieldWire wire);

  friend bool operator==(const Field&, const Field&) = default;
};

struct SplitLayoutWire {
  std::vector<Field> fields;

  friend bool operator==(const SplitLayoutWire&, const SplitLayoutWire&) = default;
};

struct SplitLayout : SplitLayoutWire {
  // At least one field; no role twice (skips are not counted).
  static tl::expected<SplitLayout, std::string> try_from(SplitLayoutWire wire);

  friend bool operator==(const SplitLayout&, const SplitLayout&) = default;
};

// The keys of one split leaf object ("type" removed): `fields` only, each
// field read and checked before the next.
Read<SplitLayout> read_split_layout(const korvex_base::json::Object& entries);

}  // namespace korvex_adapters::spec
