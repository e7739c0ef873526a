// Strict typed records over the shared JSON reader, the way the platform and
// identity-service replies are read: known keys once each, unknown keys
// skipped at every level, required / optional / defaulted fields, and the
// array form that lists the field values in order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"
#include "korvex_base/json/reader.hpp"

namespace korvex_cli::internal {

using Read = tl::expected<void, korvex_base::json::Error>;

enum class Presence { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  Presence presence;
  // Reads a present, non-null value (an optional field's null never reaches it).
  std::function<Read(korvex_base::json::Reader&)> read;
  // An absent defaulted field's default; unused for the other kinds.
  std::function<void()> fill_default = {};
};

// One record, object or array form. `name` is the record's name as messages
// show it ("AuthConfig" -> "struct AuthConfig").
Read read_record(korvex_base::json::Reader& r, std::string_view name, std::span<const Field> fields);

Read read_text(korvex_base::json::Reader& r, std::string& out);
Read read_u64(korvex_base::json::Reader& r, std::uint64_t& out);
Read read_bool(korvex_base::json::Reader& r, bool& out);

// A JSON array whose every element `element` reads, in order.
Read read_list(korvex_base::json::Reader& r, const std::function<Read(korvex_base::json::Reader&)>& element);

// The whole text as one value read by `read`, with only white space after it.
Read read_document(std::string_view text, const std::function<Read(korvex_base::json::Reader&)>& read);

}  // namespace korvex_cli::internal
