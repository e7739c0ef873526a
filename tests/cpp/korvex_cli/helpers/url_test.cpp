/*
 * Checks the rules that decide how the client may reach a host: what counts as the user's own
 * machine, which scheme a bare base URL gets, and which endpoints may receive credentials.
 * Loopback matters in all three, since it is what makes plain http acceptable.
 */
#include "korvex_cli/helpers/url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_cli::helpers;

TEST(LoopbackHost, TellsTheUsersOwnMachineFromOthers) {
  struct Case {
    const char* authority;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost:8080", true},      {"LocalHost", true},          {"127.9.9.9:1", true},
      {"[::1]:8443", true},          {"::1", true},                {"0:0:0:0:0:0:0:1", true},
      {"dev.localhost/x?y", true},   {".localhost", true},         {"user@localhost", true},
      {"a:b@127.0.0.1:9/p", true},   {"mylocalhost", false},       {"localhostx:80", false},
      {"10.0.0.1", false},           {"[::ffff:127.0.0.1]", false}, {"", false},
      {"localhost@10.0.0.1", false}, {"127.0.0.01", false},        {"example.com#localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.authority), c.loopback) << c.authority;
}

TEST(NormalizeBaseUrl, TrimsSlashesAndAddsTheSchemeByHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  10.0.0.5/ ", "https://10.0.0.5"},
      {"intranet:8443/", "https://intranet:8443"},
      {"localhost:3000///", "http://localhost:3000"},
      {"HTTPS://Host/", "HTTPS://Host"},
      {"http://10.0.0.1", "http://10.0.0.1"},
      {"ftp://host", "https://ftp://host"},
      {"\u3000api.localhost\u00a0", "http://api.localhost"},
      {"/", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
}

TEST(TrustedEndpoint, AcceptsHttpsAndLoopbackHttpOnly) {
  for (const char* ok : {"http://127.0.0.1:9000/token", "http://[::1]/token", "  HTTPS://10.0.0.9/device  "}) {
    EXPECT_TRUE(require_trusted_endpoint(ok, "token endpoint")) << ok;
  }
  struct Case {
    const char* url;
    const char* message;
  };
  const Case bad[] = {
      {" http://10.0.0.9/token ",
       "the platform advertised a non-https token endpoint (http://10.0.0.9/token); refusing to send credentials to it"},
      {"http://", "the platform advertised a non-https token endpoint (http://); refusing to send credentials to it"},
      {"ftp://x", "the platform advertised a non-https token endpoint (ftp://x); refusing to send credentials to it"},
  };
  for (const Case& c : bad) {
    auto r = require_trusted_endpoint(c.url, "token endpoint");
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(korvex_cli::to_string(r.error()), c.message);
  }
}

}  // namespace
