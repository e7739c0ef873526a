#include "korvex_viewer/http/request_source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace korvex_viewer::http {
namespace {

TEST(RequestSource, OnlyTheViewersOwnPageOrARequestWithoutABrowsersHeadersActs) {
  using O = std::optional<std::string_view>;
  struct Case {
    std::string_view host;
    O site, origin, referer;
    bool own;
  };
  const Case cases[] = {
      // curl, a script: none of the headers.
      {"127.0.0.1:8080", {}, {}, {}, true},
      // The page's own fetch, and an address typed in the browser.
      {"127.0.0.1:8080", "same-origin", {}, "http://127.0.0.1:8080/", true},
      {"127.0.0.1:8080", "same-origin", "http://127.0.0.1:8080", "http://127.0.0.1:8080/?x#y", true},
      {"localhost:9000", "none", {}, {}, true},
      {"LocalHost:9000", "Same-Origin", "http://localhost:9000", {}, true},
      {"[::1]:8080", "same-origin", "http://[::1]:8080", "http://[::1]:8080", true},
      {"localhost", {}, "http://localhost", {}, true},
      // Another site's page, or another port of this machine.
      {"127.0.0.1:8080", "cross-site", {}, {}, false},
      {"127.0.0.1:8080", "same-site", {}, "http://127.0.0.1:8000/page.html", false},
      {"127.0.0.1:8080", "cross-site", "http://127.0.0.1:8080", "http://127.0.0.1:8080/", false},
      {"127.0.0.1:8080", "anything", {}, {}, false},
      {"127.0.0.1:8080", "", {}, {}, false},
      // Without Sec-Fetch-Site (an older browser), Origin and Referer decide.
      {"127.0.0.1:8080", {}, "http://evil.example", {}, false},
      {"127.0.0.1:8080", {}, "null", {}, false},
      {"127.0.0.1:8080", {}, "http://127.0.0.1:8000", {}, false},
      {"127.0.0.1:8080", {}, "https://127.0.0.1:8080", {}, false},
      {"127.0.0.1:8080", {}, "http://127.0.0.1:8080.evil.example", {}, false},
      {"127.0.0.1:8080", {}, {}, "http://evil.example/x?http://127.0.0.1:8080/", false},
      {"127.0.0.1:8080", {}, {}, "http://127.0.0.1:80801/", false},
      {"127.0.0.1:8080", {}, {}, "not a url", false},
      {"127.0.0.1:8080", {}, "http://127.0.0.1:8080", "http://evil.example/", false},
      {"127.0.0.1:8080", {}, {}, "http://127.0.0.1:8080", true},
      // Behind `ssh -L 9000:localhost:8080` the browser names the forward.
      {"localhost:9000", "same-origin", "http://localhost:9000", "http://localhost:9000/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_own_page({c.host, c.site, c.origin, c.referer}), c.own)
        << c.host << " site=" << c.site.value_or("-") << " origin=" << c.origin.value_or("-")
        << " referer=" << c.referer.value_or("-");
  }
}

}  // namespace
}  // namespace korvex_viewer::http
