#include "korvex_viewer/http/request_source.hpp"

#include <string>

namespace korvex_viewer::http {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The scheme and authority of a URL: up to the first "/", "?" or "#" after
// "://"; empty when the text has no "://".
std::string_view origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

}  // namespace

bool from_own_page(const RequestSource& source) {
  const std::string own = "http://" + std::string(source.host);
  if (source.sec_fetch_site && !ascii_iequal(*source.sec_fetch_site, "same-origin") &&
      !ascii_iequal(*source.sec_fetch_site, "none"))
    return false;
  if (source.origin && !ascii_iequal(*source.origin, own)) return false;
  if (source.referer && !ascii_iequal(origin_of(*source.referer), own)) return false;
  return true;
}

}  // namespace korvex_viewer::http
