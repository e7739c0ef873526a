#include "korvex_viewer/http/request_source.hpp"

#include <string>

#include "korvex_base/text.hpp"

namespace korvex_viewer::http {

namespace {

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
  if (source.sec_fetch_site && !korvex_base::ascii_iequal(*source.sec_fetch_site, "same-origin") &&
      !korvex_base::ascii_iequal(*source.sec_fetch_site, "none"))
    return false;
  if (source.origin && !korvex_base::ascii_iequal(*source.origin, own)) return false;
  if (source.referer && !korvex_base::ascii_iequal(origin_of(*source.referer), own)) return false;
  return true;
}

}  // namespace korvex_viewer::http
