/*
 * Checks how a raw opt-in value turns on remote shutdown in ServeOptions, and how the concurrent
 * request limit is derived. The value is trimmed of Unicode white space and compared as a whole,
 * ignoring case, with "true" or "1". It can only switch the permission on, so options that already
 * allow it stay as they are.
 */
#include "korvex_grpc/lifecycle/remote_shutdown.hpp"

#include <gtest/gtest.h>

using korvex_grpc::lifecycle::apply_remote_shutdown_opt_in;
using korvex_grpc::lifecycle::concurrent_request_limit;
using korvex_grpc::lifecycle::ServeOptions;

namespace {

TEST(RemoteShutdownOptIn, OnlyTrueOrOneEnable) {
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  };
  const Case cases[] = {
      {"true", true},         {"TRUE", true},      {"  TrUe \n", true},  {"1", true},
      {"\xc2\xa0" "1\t", true},  // NBSP is Unicode white space
      {"\xe3\x80\x80true", true},
      {"true1", false},        {"yes", false},      {"on", false},        {"0", false},
      {"", false},             {"  ", false},       {"11", false},        {"t rue", false},
      {"\xfftrue", false},     // not UTF-8
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> raw;
    // raw only views the string held in cases, which outlives the loop. It stays unset for the
    // nullopt row.
    if (c.value) raw = *c.value;
    EXPECT_EQ(apply_remote_shutdown_opt_in(ServeOptions{}, raw).allow_remote_shutdown, c.allowed)
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(RemoteShutdownOptIn, OptionsThatAllowItStayAllowed) {
  ServeOptions o;
  o.allow_remote_shutdown = true;
  o.token = "t";
  for (std::optional<std::string_view> v : {std::optional<std::string_view>("false"),
                                            std::optional<std::string_view>("0"), std::optional<std::string_view>()}) {
    auto out = apply_remote_shutdown_opt_in(o, v);
    EXPECT_TRUE(out.allow_remote_shutdown);
    // Comparing the whole struct also shows that the token and the other compared options come
    // through untouched.
    EXPECT_EQ(out, o);
  }
}

TEST(ServeOptions, ConcurrentRequestLimitDefaultsTo32AndIsAtLeastOne) {
  ServeOptions o;
  EXPECT_EQ(concurrent_request_limit(o), 32u);
  // An explicit 0 is raised to 1, while an unset limit gives 32.
  o.max_concurrent_requests = 0;
  EXPECT_EQ(concurrent_request_limit(o), 1u);
  o.max_concurrent_requests = 5;
  EXPECT_EQ(concurrent_request_limit(o), 5u);
}

}  // namespace
