#include "korvex_base/log.hpp"

#include <gtest/gtest.h>

namespace korvex_base::log {
namespace {

TEST(Log, EventCarriesMessageFieldsAndSpanContext) {
  testing::Capture cap("trace");
  {
    SpanGuard span(Level::Info, "korvex_grpc::env::server", "korvex.grpc.server.handle_request",
                   field("request_id", "r-1"), field("request_kind", "step"));
    KVX_ERROR("korvex_grpc::env::server", "env {} failed", "reset", field("error", std::string("timed out")),
              field("lanes", 3));
  }
  KVX_INFO("korvex_grpc::env::server", "after");
  auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "env reset failed");
  EXPECT_EQ(records[0].spans, "korvex.grpc.server.handle_request{request_id=r-1 request_kind=step}");
  EXPECT_EQ(*records[0].field("error"), "\"timed out\"");
  EXPECT_EQ(*records[0].field("lanes"), "3");
  EXPECT_TRUE(records[0].line.ends_with(
      "ERROR korvex.grpc.server.handle_request{request_id=r-1 request_kind=step}: env reset failed "
      "error=\"timed out\" lanes=3"))
      << records[0].line;
  EXPECT_EQ(records[1].spans, "");
  EXPECT_TRUE(records[1].line.ends_with("  INFO after")) << records[1].line;
}

}  // namespace
}  // namespace korvex_base::log
