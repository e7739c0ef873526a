/*
 * Builds payloads from placed values and compares their debug form. NodeBuilder takes one
 * placement after another and is then consumed by finish, while insert_at works on an existing
 * root value. In both, the kind of a path segment decides whether the container at that level is a
 * map or a list.
 */
#include "korvex_adapters/apply/node_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::PathSeg;

// Paths of a single segment, by key or by index, to keep the table below short.
std::vector<PathSeg> key(std::string k) { return {PathSeg{std::move(k)}}; }
std::vector<PathSeg> index(std::uint64_t i) { return {PathSeg{i}}; }

struct Placement {
  std::vector<PathSeg> path;
  double value;
};

TEST(NodeBuilder, PlacesValuesAndReportsConflicts) {
  struct Case {
    const char* name;
    std::vector<Placement> placements;
    std::string want;  // debug form of the payload, or the error text
  };
  // The first placement fixes what the root is, and a later one of another kind is a conflict.
  // Repeating a key overwrites its value, but a second value for the root is an error. In "skipped
  // slot" nothing is placed at 1, so an empty map fills the gap.
  const Case cases[] = {
      {"nothing placed", {}, "Map({})"},
      {"root value", {{{}, 1}}, "Number(1.0)"},
      {"second root", {{{}, 1}, {{}, 2}}, "two model inputs both target the root payload placement"},
      {"root after a path", {{key("a"), 1}, {{}, 2}}, "two model inputs both target the root payload placement"},
      {"indices", {{index(0), 1}, {index(1), 2}}, "List([Number(1.0), Number(2.0)])"},
      {"keys", {{key("a"), 1}, {key("b"), 2}}, R"(Map({"a": Number(1.0), "b": Number(2.0)}))"},
      {"key then index", {{key("a"), 1}, {index(0), 2}},
       "payload placement conflict: expected a List to place index [0]"},
      {"index then key", {{index(0), 1}, {key("a"), 2}},
       "payload placement conflict: expected a Map to place key 'a'"},
      {"tuple in a dict", {{{PathSeg{"a"}, PathSeg{std::uint64_t{0}}}, 1}}, R"(Map({"a": List([Number(1.0)])}))"},
      {"skipped slot", {{index(0), 1}, {index(2), 3}}, "List([Number(1.0), Map({}), Number(3.0)])"},
      {"same path overwrites", {{key("a"), 1}, {key("a"), 2}}, R"(Map({"a": Number(2.0)}))"},
  };
  for (const auto& c : cases) {
    NodeBuilder builder;
    std::string got;
    for (const auto& p : c.placements) {
      // Stops at the first refused placement and keeps its text, so errors and payloads share one
      // column of the table.
      if (auto placed = builder.place(p.path, Value::number(p.value)); !placed) {
        got = placed.error();
        break;
      }
    }
    // An empty string means that no placement failed. finish is called on an rvalue, so the
    // builder is not used again.
    if (got.empty()) got = debug_string(std::move(builder).finish());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(NodeBuilder, InsertCreatesContainersForTheNextSegment) {
  Value root = Value::map({});
  // Each missing container takes its kind from the segment after it: "a" gets a list because [1]
  // follows, and slot 1 gets a map because "b" follows. Slot 0 is padded with an empty map.
  ASSERT_TRUE(insert_at(root, std::vector<PathSeg>{PathSeg{"a"}, PathSeg{std::uint64_t{1}}, PathSeg{"b"}},
                        Value::text("x")));
  EXPECT_EQ(debug_string(root), R"(Map({"a": List([Map({}), Map({"b": Text("x")})])}))");
}

}  // namespace
