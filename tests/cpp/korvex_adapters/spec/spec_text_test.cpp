/*
 * Tests the entry points that take a whole spec document as text, one for env tags and one for
 * model specs. They refuse text over a byte limit, then text nested too deeply, and then report
 * reading errors with the path of the node but without a line or column. The last test calls the
 * message formatter directly with hand-built errors.
 */
#include "korvex_adapters/spec/spec_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvex_adapters::spec;

// A small document that reads without error, so padding or trailing text added to it is the sole
// cause of a failure.
const std::string kTags = R"({"observation":{"cam":{"type":"image","role":"image/primary"}},"action":{"components":[]}})";

std::string tags_outcome(const std::string& text) {
  auto doc = env_tags_from_text(text);
  return doc ? "ok" : doc.error();
}

std::string model_outcome(const std::string& text) {
  auto doc = model_spec_from_text(text);
  return doc ? "ok" : doc.error();
}

// The document padded with trailing white space to exactly `size` bytes.
std::string padded(const std::string& doc, std::size_t size) { return doc + std::string(size - doc.size(), ' '); }

TEST(SpecText, SizeLimitIsCheckedBeforeParsing) {
  // White space after the document changes its size and not its meaning. The limit itself, 4194304
  // bytes or 4 times 1024 times 1024, is still accepted.
  EXPECT_EQ(tags_outcome(padded(kTags, kMaxSpecTextBytes)), "ok");
  EXPECT_EQ(tags_outcome(padded(kTags, kMaxSpecTextBytes + 1)),
            "invalid env tags: spec is 4194305 bytes, over the 4194304-byte limit");
  // Not even JSON: the size alone refuses it.
  EXPECT_EQ(model_outcome(std::string(kMaxSpecTextBytes + 1, '[')),
            "invalid model spec: spec is 4194305 bytes, over the 4194304-byte limit");
}

TEST(SpecText, NestingBudgetAllows127Levels) {
  // The document object is one level; the rest are arrays in a tuple node.
  auto nested = [](int levels) {
    // For 127 levels this writes 126 nested arrays inside the one object.
    return "{\"input\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           ",\"output\":{\"components\":[]}}";
  };
  // Looks just for the recursion message, so the test does not depend on how the empty innermost
  // tuple is judged.
  EXPECT_EQ(model_outcome(nested(127)).find("recursion limit exceeded"), std::string::npos);
  EXPECT_NE(model_outcome(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

TEST(SpecText, ErrorsNameTheirPathWithoutPosition) {
  // Paths name tree nodes and list positions. The wrong role inside "cam" is reported at
  // `observation`, while an element of a tuple or of the components list adds its index. An error
  // at the top level, such as a missing `action`, has no path part.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"observation":{}})", "invalid env tags: missing field `action`"},
      {"", "invalid env tags: EOF while parsing a value"},
      {kTags + " \t\r\n", "ok"},
      {kTags + " x", "invalid env tags: trailing characters"},
      {R"({"observation":{"cam":{"type":"image","role":7}},"action":{"components":[]}})",
       "invalid env tags at observation: invalid type: integer `7`, expected a string"},
      {R"({"observation":[{"type":"state","role":"x/s"},5],"action":{"components":[]}})",
       "invalid env tags at observation[1]: invalid type: integer `5`, expected a observation leaf, a dict of nodes, "
       "or a tuple (array) of nodes"},
      {R"({"observation":{},"action":{"components":[{"role":"x/a","dim":"one"}]}})",
       "invalid env tags at action.components[0].dim: invalid type: string \"one\", expected a non-negative integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_outcome(c.text), c.expected) << c.text;
}

TEST(SpecText, OnlyTheLastPositionSuffixIsCut) {
  ReadError e{korvex_base::json::Error{"unknown variant `a at line 2`", 1, 9}, korvex_adapters::NodePath()};
  EXPECT_EQ(spec_read_error_text(kModelSpecKind, e), "invalid model spec: unknown variant `a at line 2`");
  e.error.line = 0;
  EXPECT_EQ(spec_read_error_text(kModelSpecKind, e), "invalid model spec: unknown variant `a");
  e.path = korvex_adapters::NodePath().push_key("input").push_index(2);
  EXPECT_EQ(spec_read_error_text(kEnvTagsKind, e), "invalid env tags at input[2]: unknown variant `a");
}

}  // namespace
