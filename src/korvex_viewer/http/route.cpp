// Route table and documents. Each handler holds at most one of the shared
// mutexes at a time; `selected` is checked under the sources lock and stored
// after it.
#include "korvex_viewer/http/route.hpp"

#include <mutex>
#include <vector>

#include "korvex_base/json/writer.hpp"
#include "korvex_base/text.hpp"
#include "korvex_viewer/http/page.hpp"

namespace korvex_viewer::http {

namespace json = korvex_base::json;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOk = R"({"ok":true})";

}  // namespace

// The order of the pushes does not matter, because the writer sorts the keys. The names do: the
// page's script reads them as h.step, h.model_ms and so on, and its n() turns a missing or renamed
// number into 0 instead of failing.
std::string hud_document(const Hud& hud) {
  json::Object o;
  o.push_back({"step", json::Value(hud.step)});
  o.push_back({"reward", json::Value(hud.reward)});
  o.push_back({"outcome", json::Value(hud.outcome)});
  o.push_back({"fps", json::Value(hud.fps)});
  o.push_back({"model_ms", json::Value(hud.model_ms)});
  o.push_back({"env_ms", json::Value(hud.env_ms)});
  o.push_back({"sps", json::Value(hud.sps)});
  o.push_back({"elapsed_s", json::Value(hud.elapsed_s)});
  o.push_back({"episode", json::Value(hud.episode)});
  o.push_back({"episodes", json::Value(hud.episodes)});
  o.push_back({"seed", json::Value(hud.seed)});
  o.push_back({"width", json::Value(static_cast<std::uint64_t>(hud.width))});
  o.push_back({"height", json::Value(static_cast<std::uint64_t>(hud.height))});
  o.push_back({"chunk_pos", json::Value(hud.chunk_pos)});
  o.push_back({"chunk_len", json::Value(hud.chunk_len)});
  return json::to_compact(json::Value(std::move(o)), json::KeyOrder::Sorted);
}

std::string sources_document(HttpShared& shared) {
  std::vector<std::string> sources;
  {
    // The list is copied under the lock and turned into JSON after it, so a slow serialisation
    // never holds up a thread that needs the sources.
    std::lock_guard<std::mutex> lock(shared.sources_mu);
    sources = shared.sources;
  }
  json::Array list;
  list.reserve(sources.size());
  for (std::string& s : sources) list.emplace_back(std::move(s));
  json::Object o;
  // Read after the lock is released, so the index and the list can come from different moments. An
  // index past the end matches no button in the page, which then highlights none.
  o.push_back({"selected", json::Value(static_cast<std::uint64_t>(shared.selected.load()))});
  o.push_back({"sources", json::Value(std::move(list))});
  return json::to_compact(json::Value(std::move(o)), json::KeyOrder::Sorted);
}

// Walks the query piece by piece: for "/select?x=2&i=1" the piece "x=2" is passed over, then "i=1"
// gives index 1, stored when there are at least two sources.
void select_from_query(std::string_view target, HttpShared& shared) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "i") {
      const auto index = korvex_base::parse_int<std::uint64_t>(piece.substr(eq + 1));
      // The first "i" decides even when it does not parse: "i=x&i=1" leaves the selection alone.
      if (!index) return;
      bool inside = false;
      {
        std::lock_guard<std::mutex> lock(shared.sources_mu);
        inside = *index < shared.sources.size();
      }
      if (inside) shared.selected.store(static_cast<std::size_t>(*index));
      return;
    }
    if (amp == std::string_view::npos) return;
    rest.remove_prefix(amp + 1);
  }
}

// The server asks this before it calls route(), so a new route that acts must be added here too,
// or it is answered without the own-page check.
bool changes_state(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/skip" || path == "/select";
}

Response route(std::string_view target, HttpShared& shared) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(page_html())};
  if (path == "/frame") {
    // The lock lasts until the body has been copied, so type and bytes belong to one whole frame.
    // Before the first frame the body is empty, still with status 200.
    std::lock_guard<std::mutex> lock(shared.frame_mu);
    return {200, std::string(shared.mime), std::string(shared.frame.begin(), shared.frame.end())};
  }
  if (path == "/skip") {
    // A flag, not a counter: several requests before it is taken end one episode.
    shared.skip.store(true);
    return {200, std::string(kJson), std::string(kOk)};
  }
  if (path == "/select") {
    // The answer is the same whether or not the selection changed.
    select_from_query(target, shared);
    return {200, std::string(kJson), std::string(kOk)};
  }
  if (path == "/hud.json") {
    Hud hud;
    {
      std::lock_guard<std::mutex> lock(shared.hud_mu);
      hud = shared.hud;
    }
    return {200, std::string(kJson), hud_document(hud)};
  }
  if (path == "/sources.json") return {200, std::string(kJson), sources_document(shared)};
  return {404, "text/plain; charset=utf-8", "not found"};
}

}  // namespace korvex_viewer::http
