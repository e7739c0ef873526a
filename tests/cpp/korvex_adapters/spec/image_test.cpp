/*
 * Reads image leaves from JSON text and checks their defaults, their error messages and their
 * parsed fields. The tests go through model_leaf, which gives either a leaf or an error text. Two
 * helpers wrap it: one unwraps the Image so a test can inspect fields, the other flattens the
 * result to a string so a table can mix accepted and refused input. Both helpers supply the type
 * and the role, so a case writes just the members it is about.
 */
#include "korvex_adapters/spec/image.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::model_leaf;
using korvex_adapters::testing::outcome;

// The fixed prefix ends in a comma, so `members` must hold at least one member. An empty string
// would leave a dangling comma before the closing brace.
std::string image_with(const std::string& members) {
  return outcome(model_leaf(R"({"type":"image","role":"image/primary",)" + members + "}"));
}

// The comma is added only for a non-empty argument, so `image("")` is the document with a role and
// nothing else. A failed read is recorded with its error text and a default Image is returned,
// which lets the calling test carry on without dereferencing an empty result.
Image image(const std::string& members) {
  auto leaf = model_leaf(R"({"type":"image","role":"image/primary")" + (members.empty() ? "" : "," + members) + "}");
  EXPECT_TRUE(leaf) << members << ": " << (leaf ? "" : leaf.error());
  return leaf ? std::get<Image>(*leaf) : Image{};
}

TEST(ImageLeaf, RoleAloneTakesEveryDefault) {
  const Image img = image("");
  Image expected;
  expected.role = "image/primary";
  // Comparing with a default-built Image ties the reader's defaults to those of the struct. The
  // literal checks below pin the values themselves, so a default changed in both places at once
  // still fails here.
  EXPECT_EQ(img, expected);
  EXPECT_EQ(img.layout, ImageLayout::Hwc);
  EXPECT_EQ(img.dtype, "uint8");
  EXPECT_EQ(img.normalize.form, Normalize::Form::Off);
  EXPECT_EQ(img.resample, "bilinear");
  EXPECT_EQ(img.stack, 1u);
  EXPECT_EQ(img.crop_mode, "zoom");
  EXPECT_EQ(img.channel_order, "rgb");
  EXPECT_EQ(img.stack_pad, StackPad::First);
  EXPECT_TRUE(img.extras.empty());
}

TEST(ImageLeaf, FieldChecksAndMessages) {
  // Rows sit on both sides of a bound, such as stack 64 and 65, and the full message is compared,
  // so a change of wording fails too. Null is accepted for crop and jpeg_quality but refused for
  // normalize, dtype and upside_down. A stack of 2.0 is refused although its value is whole, and
  // the message prints it as 2.
  const struct {
    std::string members;
    std::string outcome;
  } cases[] = {
      {R"("stack":64)", "ok"},
      {R"("stack":65)", "stack must be between 1 and 64, got 65"},
      {R"("stack":0)", "stack must be between 1 and 64, got 0"},
      {R"("stack":2.0)", "must be a non-negative integer, got 2"},
      {R"("crop":1)", "ok"},
      {R"("crop":0)", "must be a fraction in (0, 1], got 0"},
      {R"("crop_area":1.5)", "must be a fraction in (0, 1], got 1.5"},
      {R"("crop":null)", "ok"},
      {R"("jpeg_quality":100)", "ok"},
      {R"("jpeg_quality":101)", "jpeg_quality must be between 1 and 100, got 101"},
      {R"("jpeg_quality":0)", "jpeg_quality must be between 1 and 100, got 0"},
      {R"("jpeg_quality":null)", "ok"},
      {R"("render":[4096,4097])", "width must be between 1 and 4096, got 4097"},
      {R"("render":[0,0])", "height must be between 1 and 4096, got 0"},
      {R"("fill":255)", "ok"},
      {R"("fill":256)", "invalid value: integer `256`, expected u8"},
      {R"("fill":-1)", "invalid value: integer `-1`, expected u8"},
      {R"("fill":1.0)", "invalid type: floating point `1.0`, expected u8"},
      {R"("normalize":null)", "invalid type: null, expected a bool or a normalize range [min, max]"},
      {R"("normalize":"yes")", "invalid type: string \"yes\", expected a bool or a normalize range [min, max]"},
      {R"("normalize":[1,0])", "range [min, max] must have min <= max, got [1, 0]"},
      {R"("resample":"nearest","crop_mode":"edge","channel_order":"gbr","dtype":"int128")", "ok"},
      {R"("layout":"HWC")", "unknown variant `HWC`, expected `hwc` or `chw`"},
      {R"("layout":{"chw":1})", "invalid type: integer `1`, expected unit variant"},
      {R"("layout":{"chw":null,"hwc":null})", "invalid value: map, expected map with a single key"},
      {R"("layout":3)", "invalid type: integer `3`, expected string or map"},
      {R"("stack_pad":"BLACK")", "unknown variant `BLACK`, expected `first` or `black`"},
      {R"("upside_down":null)", "invalid type: null, expected a boolean"},
      {R"("dtype":null)", "invalid type: null, expected a string"},
      {R"("height":-2)", "must be a non-negative integer, got -2"},
      {R"("fit":[])", "an encoding preference list must name at least one encoding"},
      {R"("offsets":[2147483648])", "a frame offset must fit in 32 bits, got 2147483648"},
      // Keys are read in byte order: crop sorts before stack.
      {R"("stack":0,"crop":2)", "must be a fraction in (0, 1], got 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_with(c.members), c.outcome) << c.members;
  // Calls model_leaf directly because image_with would add the role that has to be absent here.
  EXPECT_EQ(outcome(model_leaf(R"({"type":"image","height":3})")), "missing field `role`");
}

TEST(ImageLeaf, ReadsEveryForm) {
  const Image img = image(R"("height":224,"width":256,"layout":{"chw":null},"channels":3,"normalize":[0,255],
      "lead_dims":1,"upside_down":true,"allow_upscale":true,"fit":["crop","pad","Crop"],"optional":true,"fill":7,
      "stack":3,"crop":0.5,"crop_area":1,"jpeg_quality":90,"render":480,"offsets":[-6,-3,0],"stack_pad":"black",
      "rotation":5,"x-note":{"b":1})");
  EXPECT_EQ(img.height, 224u);
  EXPECT_EQ(img.width, 256u);
  EXPECT_EQ(img.layout, ImageLayout::Chw);
  EXPECT_EQ(img.channels, 3u);
  EXPECT_EQ(img.normalize.target(), (Range{0, 255}));
  EXPECT_EQ(img.lead_dims, 1u);
  EXPECT_TRUE(img.upside_down && img.allow_upscale && img.optional);
  // Names are compared with case: "crop" and "Crop" stay two entries, in the order they were
  // written.
  EXPECT_EQ(img.fit->wire_names(), (std::vector<std::string>{"crop", "pad", "Crop"}));
  EXPECT_EQ(img.fill, 7);
  EXPECT_EQ(img.stack, 3u);
  EXPECT_EQ(img.crop, 0.5);
  EXPECT_EQ(img.crop_area, 1.0);
  EXPECT_EQ(img.jpeg_quality, 90);
  // A single integer fills both sides, so 480 becomes 480 by 480.
  EXPECT_EQ(img.render, (Pair{480, 480}));
  EXPECT_EQ(img.offsets, (std::vector<std::int32_t>{-6, -3, 0}));
  EXPECT_EQ(img.stack_pad, StackPad::Black);
  // Must stop the test on failure, because the next line dereferences begin(). Keys the reader
  // does not know, here "rotation" and "x-note", are kept in extras instead of being refused.
  ASSERT_EQ(img.extras.size(), 2u);
  EXPECT_EQ(img.extras.begin()->first, "rotation");
  EXPECT_TRUE(img.extras.at("x-note").as_object() != nullptr);
  // The type tag selects the leaf kind and is not carried over as an extra key.
  EXPECT_EQ(img.extras.count("type"), 0u);
}

TEST(ImageLeaf, NormalizeTrueTargetsTheUnitRange) {
  EXPECT_EQ(image(R"("normalize":true)").normalize.target(), (Range{0, 1}));
  // False is a valid value that gives no target range, unlike null, which the message table shows
  // being refused.
  EXPECT_EQ(image(R"("normalize":false)").normalize.target(), std::nullopt);
}

}  // namespace
