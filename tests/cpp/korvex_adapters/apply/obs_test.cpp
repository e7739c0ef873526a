/*
 * Runs transform_obs over lists of input plans and compares the payload, in debug form, or the
 * error text. Text plans supply fixed values, custom plans are answered by a CustomTransform, and
 * a state plan is used for its failure. Since the observation passed in is empty throughout,
 * results depend only on the plans, their order and the transform.
 */
#include "korvex_adapters/apply/obs.hpp"

#include "korvex_adapters/apply/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::CustomPlan;
using korvex_adapters::NodePath;
using korvex_adapters::ObsPlan;
using korvex_adapters::StatePiece;
using korvex_adapters::StatePlan;
using korvex_adapters::TextPlan;

// No source is set, so the fill is the text that ends up in the payload.
ObsPlan text_at(NodePath path, std::string fill) {
  TextPlan p;
  p.path = std::move(path);
  p.fill = std::move(fill);
  return p;
}

// The label is the path's own text, which lets Echo choose its answer by where the input is
// placed.
ObsPlan custom_at(NodePath path) {
  CustomPlan p;
  p.path = path;
  p.label = korvex_adapters::to_string(path);
  p.transform = "mine";
  return p;
}

// Answers every custom input with its label and transform name, except a
// label "hole", which it leaves out, and "bad", which fails.
class Echo final : public CustomTransform {
 public:
  tl::expected<std::optional<Value>, std::string> apply(std::string_view label, std::string_view transform,
                                                        const ObsMap&) const override {
    // An empty optional leaves the input out without failing. "[1]" is how a path holding only
    // index 1 is written, so a custom input at that place becomes the hole.
    if (label == "[1]") return std::optional<Value>{};
    if (label == "bad") return tl::unexpected(std::string("host said no"));
    return std::optional<Value>{Value::text(std::string(label) + ":" + std::string(transform))};
  }
};

TEST(ObservationTransform, PlacesEveryInputInPlanOrder) {
  const NodePath root;
  struct Case {
    const char* name;
    std::vector<ObsPlan> plans;
    std::string want;
  };
  // An omitted input leaves no trace by itself. The hole at 1 shows as an empty map only because
  // something is placed at 2, whichever of the two comes first in the plan. With nothing after it,
  // the list ends at length 1. A failure, from the transform or from placing, replaces the whole
  // result even though "x" was already placed.
  const Case cases[] = {
      {"no inputs", {}, "Map({})"},
      {"one root input", {text_at(root, "a")}, R"(Text("a"))"},
      {"keys", {text_at(root.push_key("b"), "x"), custom_at(root.push_key("a"))},
       R"(Map({"a": Text("a:mine"), "b": Text("x")}))"},
      {"hole in the middle",
       {text_at(root.push_index(0), "x"), custom_at(root.push_index(1)), text_at(root.push_index(2), "z")},
       R"(List([Text("x"), Map({}), Text("z")]))"},
      {"hole at the end", {text_at(root.push_index(0), "x"), text_at(root.push_index(2), "z"),
                           custom_at(root.push_index(1))},
       R"(List([Text("x"), Map({}), Text("z")]))"},
      {"trailing hole", {text_at(root.push_index(0), "x"), custom_at(root.push_index(1))}, R"(List([Text("x")]))"},
      {"custom failure", {text_at(root.push_key("a"), "x"), custom_at(root.push_key("bad"))}, "host said no"},
      {"placement failure", {text_at(root.push_key("a"), "x"), text_at(root, "y")},
       "two model inputs both target the root payload placement"},
  };
  for (const auto& c : cases) {
    auto got = transform_obs(c.plans, ObsMap{}, Echo{});
    EXPECT_EQ(got ? debug_string(*got) : got.error(), c.want) << c.name;
  }
}

// Key "a" must be absent from the map, not present with an empty value.
TEST(ObservationTransform, SkipCustomsLeavesEveryCustomInputOut) {
  const NodePath root;
  auto got = transform_obs({custom_at(root.push_key("a")), text_at(root.push_key("b"), "x")}, ObsMap{}, SkipCustoms{});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(debug_string(*got), R"(Map({"b": Text("x")}))");
}

// The source names an entry that the empty observation lacks. The expected text is taken from
// apply_state itself, so this fails if transform_obs adds a prefix, yet needs no change when the
// wording does.
TEST(ObservationTransform, StateInputErrorsPassThroughUnchanged) {
  StatePlan state;
  state.path = NodePath().push_key("s");
  StatePiece piece;
  piece.source = NodePath().push_key("missing");
  state.pieces.push_back(piece);
  state.dtype = korvex_spaces::DType::Float32;
  auto got = transform_obs({state}, ObsMap{}, SkipCustoms{});
  ASSERT_FALSE(got);
  auto direct = apply_state(state, ObsMap{});
  ASSERT_FALSE(direct);
  EXPECT_EQ(got.error(), direct.error());
}

}  // namespace
