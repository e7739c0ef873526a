// Whether a request that acts (ends an episode, changes the source) comes
// from the viewer's own page. Any web page the user visits can make the
// browser ask for http://127.0.0.1:{port}/skip (an <img>, a form), with the
// right Host header; what tells such a request apart is what the browser
// adds to it: Sec-Fetch-Site, Origin and Referer.
#pragma once

#include <optional>
#include <string_view>

namespace korvex_viewer::http {

// The headers of one request that name where it comes from; absent when the
// request carries none. `host` is its Host header.
struct RequestSource {
  std::string_view host;
  std::optional<std::string_view> sec_fetch_site;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
};

// True when every one of these headers the request carries names the page
// it is sent to: Sec-Fetch-Site "same-origin" or "none" (typed in the
// address bar), an Origin equal to "http://{host}", a Referer on that
// origin. A request with none of them (curl, a script) is taken as the
// user's own. A browser sends Sec-Fetch-Site on every request, so another
// site's page ("cross-site"), or one on another port of this machine
// ("same-site"), is refused.
bool from_own_page(const RequestSource& source);

}  // namespace korvex_viewer::http
