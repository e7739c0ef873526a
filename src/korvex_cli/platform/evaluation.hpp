// Following one evaluation until it ends, and the warnings a platform reply
// carries, as the evaluation commands print them.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_cli/auth/clock.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/platform/platform.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::platform {

// A member's JSON text, "null" when absent.
std::string json_text_or_null(const korvex_base::json::Value* value);

// "{status}  {completed}/{total} episodes" of an evaluation document.
std::string progress_line(const korvex_base::json::Value& evaluation);

// Polls at once, then every 10 s; prints a muted line (and flushes) whenever
// the progress line changes. 0 when the evaluation completed, 1 when it failed
// or was cancelled.
asio::awaitable<tl::expected<int, Error>> wait_for(Platform& platform, std::string_view id, Writer& out,
                                                   const render::Style& style, const auth::Clock& clock);

// "  warning: {text}" per string of the document's `warnings` array.
tl::expected<void, Error> write_warnings(Writer& out, const render::Style& style,
                                         const korvex_base::json::Value& document);

}  // namespace korvex_cli::platform
