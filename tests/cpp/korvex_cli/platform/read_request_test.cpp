/*
 * Checks how a request document is read from a file or, for "-", from a descriptor, and that
 * failures tell reading from parsing and name the source.
 */
#include "korvex_cli/platform/read_request.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

TEST(ReadRequest, StandardInputIsTheHyphen) {
  PipeInput in(" {\"b\":1,\"a\":[true]}\n");
  auto doc = platform::read_request("-", in.fd());
  ASSERT_TRUE(doc) << to_string(doc.error());
  EXPECT_EQ(korvex_base::json::to_compact(*doc), R"({"a":[true],"b":1})");
}

TEST(ReadRequest, FailuresNameWhatWasRead) {
  PipeInput empty("");
  auto doc = platform::read_request("-", empty.fd());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().outermost(), "parsing - as JSON");

  // The byte 0xff is not valid UTF-8. It counts as a reading failure, although the quotes give the
  // input the shape of a JSON string.
  PipeInput binary("\"\xff\"");
  doc = platform::read_request("-", binary.fd());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().outermost(), "reading request from stdin");

  TempDir dir;
  std::string missing = (dir.path() / "missing.json").string();
  doc = platform::read_request(missing);
  ASSERT_FALSE(doc);
  EXPECT_EQ(to_string(doc.error()), "reading " + missing + ": No such file or directory (os error 2)");

  std::string trailing = (dir.path() / "r.json").string();
  // The first object is complete, yet a second value after it makes the whole file fail.
  write_text(trailing, "{} {}");
  doc = platform::read_request(trailing);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().outermost(), "parsing " + trailing + " as JSON");
}

}  // namespace
