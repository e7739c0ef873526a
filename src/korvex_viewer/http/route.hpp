// The page server's routes, answered from the shared state: "/", "/frame",
// "/skip", "/select?i=N", "/hud.json", "/sources.json", anything else 404.
// Only the path before the first "?" chooses, exactly and case-sensitively;
// the method is not looked at.
#pragma once

#include <string>
#include <string_view>

#include "korvex_viewer/http_shared.hpp"

namespace korvex_viewer::http {

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;

  bool operator==(const Response&) const = default;
};

Response route(std::string_view target, HttpShared& shared);

// Whether the route a target chooses acts on the run ("/skip", "/select")
// rather than only reading it.
bool changes_state(std::string_view target);

// The documents, compact with keys in byte order.
std::string hud_document(const Hud& hud);
std::string sources_document(HttpShared& shared);

// "/select": the first "i" parameter, when it is an unsigned decimal number
// (an optional "+") below the number of sources, becomes the selection.
void select_from_query(std::string_view target, HttpShared& shared);

}  // namespace korvex_viewer::http
