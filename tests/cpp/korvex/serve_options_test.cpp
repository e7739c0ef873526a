/*
 * Checks that to_transport carries each limit, timeout and flag set here into the transport's
 * options, and turns an empty token into no token at all.
 */
#include "korvex/serve_options.hpp"

#include <gtest/gtest.h>

namespace {

using korvex::serve_options::ServeOptions;
using korvex::serve_options::to_transport;
using korvex_base::Duration;

TEST(ServeOptions, CopiesFieldByFieldAndDropsAnEmptyToken) {
  ServeOptions o;
  o.max_concurrent_requests = 4;
  o.token = "";
  o.idle_timeout = Duration::from_secs(2);
  o.drain_timeout = Duration::from_millis(500);
  o.close_timeout = Duration::from_secs(5);
  o.allow_remote_shutdown = true;
  auto t = to_transport(o);
  EXPECT_FALSE(t.token.has_value());
  EXPECT_EQ(t.max_concurrent_requests, 4u);
  EXPECT_EQ(t.idle_timeout, Duration::from_secs(2));
  EXPECT_EQ(t.drain_timeout, Duration::from_millis(500));
  EXPECT_EQ(t.close_timeout, Duration::from_secs(5));
  EXPECT_TRUE(t.allow_remote_shutdown);

  o.token = "s3cret";
  EXPECT_EQ(to_transport(o).token, "s3cret");
  // Default options must convert to the transport's own defaults, so a default changed on one side
  // alone fails here.
  EXPECT_EQ(to_transport(ServeOptions{}), korvex_grpc::lifecycle::ServeOptions{});
}

}  // namespace
