/*
 * Polls one evaluation to its end and formats the pieces the evaluation commands share. wait_for
 * fetches the document, turns it into a progress line, prints that line if it changed, then reads
 * the status to decide whether to stop or sleep. Missing or oddly typed members become
 * placeholders or are skipped, while a failed request, write or flush ends the wait with an error.
 */
#include "korvex_cli/platform/evaluation.hpp"

#include <chrono>

#include "korvex_base/json/writer.hpp"

namespace korvex_cli::platform {

namespace json = korvex_base::json;

std::string json_text_or_null(const json::Value* value) {
  // A string value keeps its JSON quotes, so a count sent as text looks different from a number.
  return value == nullptr ? std::string("null") : json::to_compact(*value, json::KeyOrder::Sorted);
}

std::string progress_line(const json::Value& evaluation) {
  const json::Value* status = evaluation.find("status");
  const json::Value* progress = evaluation.find("progress");
  std::string line = status && status->as_string() ? render::terminal_safe(*status->as_string()) : "?";
  line += "  ";
  line += render::terminal_safe(json_text_or_null(progress ? progress->find("completedEpisodes") : nullptr));
  line += '/';
  line += render::terminal_safe(json_text_or_null(progress ? progress->find("totalEpisodes") : nullptr));
  line += " episodes";
  return line;
}

asio::awaitable<tl::expected<int, Error>> wait_for(Platform& platform, std::string_view id, Writer& out,
                                                   const render::Style& style, const auth::Clock& clock) {
  const std::string path = "/v1/evaluations/" + path_segment(id);
  // A progress line is never empty, so the first poll always prints.
  std::string last;
  for (;;) {
    auto evaluation = platform.get(path);
    if (!evaluation) co_return tl::unexpected(std::move(evaluation.error()));
    std::string line = progress_line(*evaluation);
    if (line != last) {
      if (auto w = out.write_all(style.muted(line) + "\n"); !w) co_return tl::unexpected(std::move(w.error()));
      // Without the flush a buffered line could stay unseen during the sleep below.
      if (auto f = out.flush(); !f) co_return tl::unexpected(std::move(f.error()));
      last = std::move(line);
    }
    const json::Value* status = evaluation->find("status");
    // A missing or unrecognised status counts as still running, so polling goes on.
    const std::string* text = status ? status->as_string() : nullptr;
    if (text && *text == "completed") co_return 0;
    if (text && (*text == "failed" || *text == "cancelled")) co_return 1;
    co_await clock.sleep(std::chrono::seconds(10));
  }
}

tl::expected<void, Error> write_warnings(Writer& out, const render::Style& style, const json::Value& document) {
  const json::Value* warnings = document.find("warnings");
  const json::Array* items = warnings ? warnings->as_array() : nullptr;
  if (items == nullptr) return {};
  for (const auto& item : *items) {
    const std::string* text = item.as_string();
    // An entry that is not a string is passed over and the ones after it are still printed.
    if (text == nullptr) continue;
    if (auto w = out.write_all("  " + style.yellow("warning:") + " " + render::terminal_safe(*text) + "\n"); !w) {
      return w;
    }
  }
  return {};
}

}  // namespace korvex_cli::platform
