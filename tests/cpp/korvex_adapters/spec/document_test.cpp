/*
 * Reads whole model spec and environment tag documents from text and compares the outcome, either
 * "ok" or a position with a message. Small helpers wrap a fragment into a full document, so a
 * table row needs only the text and the expected line. The rows fix which error wins when several
 * are present, and where in the tree it is placed. Later tests look at the records themselves:
 * child order, repeated keys, and leaves of unknown kind.
 */
#include "korvex_adapters/spec/document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::kEmptyAction;
using korvex_adapters::testing::model_leaf;
using korvex_adapters::testing::obs_leaf;

// "ok", or "{position}: {message}".
template <typename Doc>
std::string outcome(const tl::expected<Doc, ReadError>& doc) {
  // The position is the path inside the document, with "." for the document itself, so a wrong
  // place fails a test as surely as a wrong message.
  if (doc) return "ok";
  return position_text(doc.error().path) + ": " + doc.error().error.message;
}

std::string model(const std::string& text) { return outcome(read_model_spec(text)); }
std::string env(const std::string& text) { return outcome(read_env_tags(text)); }
// The input is written before a valid output, so a failure in the outcome comes from the fragment
// under test.
std::string with_input(const std::string& input) {
  return model("{\"input\":" + input + ",\"output\":" + kEmptyAction + "}");
}

constexpr const char* kModelExpected = "expected a model input leaf, a dict of nodes, or a tuple (array) of nodes";

// Members are read in text order: with both members bad, whichever comes first is reported. When
// nothing is present, input is reported missing before output. The array form is positional and
// needs exactly two elements, so a third one is reported as trailing characters. A repeated role
// is found across components, which is why it is placed at output and not at one component.
TEST(ModelSpecDocument, MembersAndPositions) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"output":{"components":[]},"input":{"type":"image","role":"a"}})", "ok"},
      {R"({"output":{"components":5},"input":5})", "output.components: invalid type: integer `5`, expected a sequence"},
      {R"({"input":5,"output":{"components":5}})",
       std::string("input: invalid type: integer `5`, ") + kModelExpected},
      {R"({"version":1,"input":5})", ".: unknown field `version`, expected `input` or `output`"},
      {R"({"input":{},"input":{},"output":{"components":[]}})", ".: duplicate field `input`"},
      {R"({"input":{}})", ".: missing field `output`"},
      {R"({})", ".: missing field `input`"},
      {R"([{},{"components":[]}])", "ok"},
      {R"([])", ".: invalid length 0, expected struct ModelSpec with 2 elements"},
      {R"([{}])", ".: invalid length 1, expected struct ModelSpec with 2 elements"},
      {R"([{},{"components":[]},1])", ".: trailing characters"},
      {R"([[5],{"components":[]}])", std::string("[0][0]: invalid type: integer `5`, ") + kModelExpected},
      {R"(5)", ".: invalid type: integer `5`, expected struct ModelSpec"},
      {R"({"input":{},"output":{"components":[]}} x)", ".: trailing characters"},
      {R"({"input":{},"output":{"components":[{"dim":-1}]}})",
       "output.components[0].dim: must be a non-negative integer, got -1"},
      {R"({"input":{},"output":{"components":[{"role":"a","dim":1},{"role":"a","dim":1}]}})",
       "output: an action layout declares role \"a\" more than once"},
  };
  for (const auto& c : cases) EXPECT_EQ(model(c.text), c.outcome) << c.text;
}

// Array indices extend the reported position, but an error below an object is placed at the
// outermost enclosing object. So a missing role under a.b is reported at input, while the same
// leaf inside an array is at input[0]. A type key holding a text makes the object a leaf; with
// another kind of value it is refused as a reserved child name.
TEST(ModelSpecDocument, NodeObjectsReportAtTheirOwnPosition) {
  const struct {
    std::string input;
    std::string outcome;
  } cases[] = {
      {R"({"type":"image"})", "input: missing field `role`"},
      {R"([{"type":"image"}])", "input[0]: missing field `role`"},
      {R"([[1],{}])", std::string("input[0][0]: invalid type: integer `1`, ") + kModelExpected},
      {R"({"a":{"b":{"type":"image"}}})", "input: missing field `role`"},
      {R"({"a":[{"b":null}]})", std::string("input: invalid type: null, ") + kModelExpected},
      // Children are read in byte order: a before b.
      {R"({"b":{"type":"text","role":1},"a":{"type":"image"}})", "input: missing field `role`"},
      {R"({"type":{}})", "input: the reserved key \"type\" may not name a dict child (model input tree)"},
      {R"({"a":{"type":null}})", "input: the reserved key \"type\" may not name a dict child (model input tree)"},
      {R"({"a":{"type":3}})", "input: the reserved key \"type\" may not name a dict child (model input tree)"},
      {R"("image")", std::string("input: invalid type: string \"image\", ") + kModelExpected},
      // A syntax error inside a node object is placed where it was met.
      {R"({"a":{"b":[1,tru]}})", "input.a.b[1]: expected ident"},
      {R"({"a":{"type":"image","role":"r"}})", "ok"},
      {"{}", "ok"},
      {"[]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_input(c.input), c.outcome) << c.input;
}

TEST(ModelSpecDocument, ErrorsCarryLineAndColumn) {
  auto doc = read_model_spec("{\"input\": {\"type\": \"image\"},\n \"output\": {\"components\": []}}");
  ASSERT_FALSE(doc);
  // Column 27 is the closing brace of the image object, the point at which the role is known to be
  // missing.
  EXPECT_EQ(to_string(doc.error()), "missing field `role` at line 1 column 27");
}

TEST(ModelSpecDocument, NestingIsLimitedTo127Levels) {
  // The document object uses one level, so 127 levels means 126 nested arrays, which still pass;
  // one more array reaches 128 and fails.
  auto nested = [](int levels) {  // the document object is the first level
    return "{\"input\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ",\"output\":" + kEmptyAction +
           "}";
  };
  EXPECT_EQ(model(nested(127)), "ok");
  // The position before the first ": " would be a long chain of indices, so it is cut off and only
  // the message is compared.
  EXPECT_EQ(model(nested(128)).substr(model(nested(128)).find(": ") + 2), "recursion limit exceeded");
}

TEST(ModelSpecDocument, DictsHoldChildrenInByteOrder) {
  auto doc = read_model_spec(R"({"input":{"b":{"type":"text","role":"t"},"a":[],"B":{}},"output":{"components":[]}})");
  ASSERT_TRUE(doc);
  const auto& dict = *doc->input.dict();
  // The size is asserted before indexing. Byte order puts capital "B" ahead of "a", although the
  // text lists b, a, B.
  ASSERT_EQ(dict.size(), 3u);
  EXPECT_EQ(dict[0].key, "B");
  EXPECT_EQ(dict[1].key, "a");
  EXPECT_EQ(dict[2].key, "b");
  EXPECT_TRUE(dict[1].node.tuple()->empty());
  EXPECT_TRUE(dict[0].node.dict()->empty());
}

TEST(ModelSpecDocument, RepeatedLeafKeysKeepTheirLastValue) {
  // Inside a leaf the last value of a repeated key wins, in nested objects too, unlike the
  // document's own members, where a repeat is an error. Here type ends as "foo", so the leaf is
  // unknown, and z ends as a 1 and b 3.
  auto twice = model_leaf(R"({"type":"image","type":"foo","z":1,"z":{"b":2,"a":1,"b":3}})");
  ASSERT_TRUE(twice);
  const auto& unknown = std::get<UnknownInputLeaf>(*twice);
  EXPECT_EQ(unknown.kind, "foo");
  using korvex_base::json::Object;
  using korvex_base::json::Value;
  EXPECT_EQ(unknown.raw, Value(Object{{"type", "foo"}, {"z", Value(Object{{"a", 1}, {"b", 3}})}}));

  auto role = model_leaf(R"({"type":"image","role":"a","role":"b"})");
  ASSERT_TRUE(role);
  EXPECT_EQ(std::get<Image>(*role).role, "b");
}

TEST(ModelSpecDocument, KindsAreMatchedExactly) {
  // A capital letter is enough to make the kind unknown, and the numeric role then does no harm
  // because an unknown leaf is kept without checking it.
  auto leaf = model_leaf(R"({"type":"Image","role":5})");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(std::get<UnknownInputLeaf>(*leaf).kind, "Image");
  // "split" is an observation kind only.
  ASSERT_TRUE(model_leaf(R"({"type":"split"})"));
}

// The same rules as for model specs hold with other member names. In the one-element array the
// inner [] is a valid empty tuple, so the complaint is about the length.
TEST(EnvTagsDocument, MembersAndNames) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"action":{"components":[]},"observation":{}})", "ok"},
      {R"({"observation":{},"extra":1,"action":{"components":[]}})",
       ".: unknown field `extra`, expected `observation` or `action`"},
      {R"({"observation":{}})", ".: missing field `action`"},
      {R"({"action":{"components":[]}})", ".: missing field `observation`"},
      {R"({"observation":{},"action":{"components":[]},"action":{}})", ".: duplicate field `action`"},
      {R"([[]])", ".: invalid length 1, expected struct EnvTags with 2 elements"},
      {R"(null)", ".: invalid type: null, expected struct EnvTags"},
      {R"({"observation":{"a":{"type":[]}},"action":{"components":[]}})",
       "observation: the reserved key \"type\" may not name a dict child (observation tree)"},
      {R"({"observation":[true],"action":{"components":[]}})",
       "observation[0]: invalid type: boolean `true`, expected a observation leaf, a dict of nodes, or a tuple (array) "
       "of nodes"},
  };
  for (const auto& c : cases) EXPECT_EQ(env(c.text), c.outcome) << c.text;
}

TEST(EnvTagsDocument, UnknownLeavesKeepATextRoleOnly) {
  // A role that is not a text does not fail an unknown leaf; it is left unset.
  auto numbered = obs_leaf(R"({"type":"lidar","role":5})");
  ASSERT_TRUE(numbered);
  EXPECT_FALSE(std::get<UnknownObsLeaf>(*numbered).role);
  auto named = obs_leaf(R"({"type":"lidar","role":"x/lidar","rate":10})");
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<UnknownObsLeaf>(*named).role, "x/lidar");
  const korvex_base::json::Value* rate = std::get<UnknownObsLeaf>(*named).raw.find("rate");
  // The pointer from find must be checked before it is dereferenced below.
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(*rate, korvex_base::json::Value(10));
}

}  // namespace
