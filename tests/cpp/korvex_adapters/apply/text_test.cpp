/*
 * Runs apply_text over one observation map and checks its three outcomes: a text value, no value,
 * or an error. Each case builds a fresh plan from its row and compares a single string.
 */
#include "korvex_adapters/apply/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::NodePath;
using korvex_adapters::TextPlan;
using korvex_adapters::spec::TextContainer;

TEST(TextInput, ReadsTheSourceFallsBackToTheFillOrIsLeftOut) {
  ObsMap obs;
  obs.emplace("goal", Value::text("open"));
  obs.emplace("count", Value::number(3));
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::optional<std::string> fill;
    TextContainer container;
    std::string want;  // debug form, "<absent>", or the error text
  };
  // The fill replaces a source that is missing, not one of the wrong type: "count" holds a number,
  // so that row fails although a fill is set.
  const Case cases[] = {
      {"source", "goal", "x", TextContainer::Str, R"(Text("open"))"},
      {"list container", "goal", std::nullopt, TextContainer::List, R"(List([Text("open")]))"},
      {"missing source uses fill", "other", "x", TextContainer::Str, R"(Text("x"))"},
      {"no source uses fill", std::nullopt, "x", TextContainer::List, R"(List([Text("x")]))"},
      {"neither", "other", std::nullopt, TextContainer::Str, "<absent>"},
      {"not a string, fill ignored", "count", "x", TextContainer::Str,
       "text input 'prompt' resolved to 'count', but Number(3.0) is not a string"},
  };
  for (const auto& c : cases) {
    TextPlan plan;
    plan.path = NodePath().push_key("prompt");
    if (c.source) plan.source = NodePath().push_key(*c.source);
    plan.fill = c.fill;
    plan.container = c.container;
    auto got = apply_text(plan, obs);
    // The outer test separates failure from success, the inner one an input left out from a real
    // value. The order matters, since *got is valid only on success.
    const std::string text = !got ? got.error() : (*got ? debug_string(**got) : "<absent>");
    EXPECT_EQ(text, c.want) << c.name;
  }
}

}  // namespace
