/*
 * Tests how an image input of a model is matched to an env camera and turned into a plan. Small
 * JSON leaves go through image() and plan_image, and plan_outcome flattens the plan or its error
 * to one string, so a table row can pin the binding, the fit and the frame size at once. Later
 * tests read plan fields directly, run blank plans through apply_image, and call stack_window,
 * cropped_side and frame_bytes on their own.
 */
#include "korvex_adapters/resolver/image_planning.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/apply/image.hpp"
#include "korvex_adapters/fmt.hpp"
#include "korvex_adapters/spec/test_documents.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::resolver;
using korvex_adapters::testing::model_leaf;

// The fields are spliced in right after the type, so a non-empty string must begin with a comma. A
// leaf that fails to parse records a test failure and yields a default Image, which lets the
// remaining rows of a table still run.
spec::Image image(const std::string& fields) {
  auto leaf = model_leaf("{\"type\":\"image\"" + fields + "}");
  EXPECT_TRUE(leaf) << fields << ": " << (leaf ? "" : leaf.error());
  return leaf ? std::get<spec::Image>(*leaf) : spec::Image{};
}

ImageFeature camera(std::string role, std::uint32_t h, std::uint32_t w, std::uint32_t c = 3) {
  ImageFeature f;
  // The key is taken from role before the next statement moves role away; swapped, the path would
  // be built from a moved-from string. The result prints as cams.image/primary, which the table
  // expects.
  f.path = NodePath().push_key("cams").push_key(role);
  f.role = std::move(role);
  f.height = h, f.width = w, f.channels = c;
  f.bounds = spec::Range{0, 255};
  return f;
}

const ImageFeature kPrimary = camera("image/primary", 480, 640);
const ImageFeature kWrist = camera("image/wrist", 480, 640);
const ImageFeature kNarrow = camera("image/primary", 100, 640);
const ImageFeature kGray = camera("image/primary", 480, 640, 1);
const ImageFeature kRgba = camera("image/primary", 480, 640, 4);
// Height 0 and channels 0 stand for unknown: checks against the camera's size or channel count are
// passed over, and the byte count stays 0 unless the leaf declares the missing values.
const ImageFeature kUnsized = camera("image/primary", 0, 640, 0);

const NodePath kPath = NodePath().push_key("image");
const std::string P = "model input \"image\"";

std::string plan_outcome(const std::string& fields, const ImageMap& images, const UnknownRoles& unknown = {}) {
  auto plan = plan_image(image(fields), kPath, images, unknown);
  if (!plan) return plan.error();
  std::string out = "ok";
  out += plan->blank ? " blank" : " " + to_string(plan->source);
  out += std::string(" fit=") + std::string(spec::wire_name(plan->fit));
  out += " bytes=" + std::to_string(plan->frame_bytes);
  return out;
}

TEST(ImagePlanning, ChecksInOrderAndPlansTheFit) {
  const ImageMap one{{"image/primary", &kPrimary}};
  const ImageMap wrist_only{{"image/wrist", &kWrist}};
  const ImageMap two{{"image/primary", &kPrimary}, {"image/wrist", &kWrist}};
  const ImageMap narrow{{"image/primary", &kNarrow}};
  const ImageMap gray{{"image/primary", &kGray}};
  const ImageMap rgba{{"image/primary", &kRgba}};
  const ImageMap unsized{{"image/primary", &kUnsized}};
  // Several rows carry two faults, and the expected message shows which check comes first: a bad
  // resample wins over a bad crop_mode, that over channel_order, then dtype, the channel count and
  // the render size. Byte counts are height x width x channels at one byte per value when the leaf
  // names no dtype, so 480x640x3 is 921600 and 224x224x3 is 150528.
  const struct Case {
    std::string name;
    std::string fields;
    // Rebinding needs an env with a single camera and a role that is registered or starts with x/:
    // image/primary binds to a lone wrist camera, while cam0, image/wrist_2 and a two-camera env
    // get an error.
    const ImageMap* images;
    // From 100x640 to 224x224, crop scales by the larger ratio, 224/100 = 2.24, and enlarges; pad
    // takes the smaller, 224/640 = 0.35, and shrinks, so it is chosen even when listed second.
    // From 480x640 to 960x700 the smaller ratio is still about 1.09, so pad is refused too. The
    // fit is judged after cropping: 0.5 of 480x640 is 240x320, which matches that target exactly.
    std::string expected;
  } cases[] = {
      {"bound by role", R"(,"role":"image/primary")", &one, "ok cams.image/primary fit=stretch bytes=921600"},
      {"fill without optional fails first", R"(,"role":"nope","fill":3,"resample":"bogus")", &one,
       P + ": fill only applies to an optional camera; set optional or drop fill"},
      {"registered role rebinds to the only camera", R"(,"role":"image/primary")", &wrist_only,
       "ok cams.image/wrist fit=stretch bytes=921600"},
      {"x/ role rebinds", R"(,"role":"x/cam")", &wrist_only, "ok cams.image/wrist fit=stretch bytes=921600"},
      {"a _2 role does not rebind", R"(,"role":"image/wrist_2")", &one,
       P + " wants an image with role \"image/wrist_2\" but the env offers [\"image/primary\"]"},
      {"an unregistered role does not rebind", R"(,"role":"cam0")", &one,
       P + " wants an image with role \"cam0\" but the env offers [\"image/primary\"]"},
      {"two cameras never rebind", R"(,"role":"image/secondary")", &two,
       P + " wants an image with role \"image/secondary\" but the env offers [\"image/primary\", \"image/wrist\"]"},
      {"optional without camera is blank", R"(,"role":"x/none","optional":true,"height":84,"width":84,"channels":3)",
       &one, "ok blank fit=stretch bytes=21168"},
      {"blank with a misspelt dtype has no size", R"(,"role":"x/none","optional":true,"height":84,"width":84,"channels":3,"dtype":"uint9")",
       &one, "ok blank fit=stretch bytes=0"},
      {"blank needs its size",
       R"(,"role":"x/none","optional":true,"height":84,"width":84)", &one,
       P + ": an optional image the env does not provide needs height, width, and channels to size the zero-filled frame"},
      {"blank checks its window first", R"(,"role":"x/none","optional":true,"stack_pad":"black")", &one,
       P + ": stack_pad only applies to a stacked image;                  set stack > 1 or drop stack_pad"},
      {"resample", R"(,"role":"image/primary","resample":"nearest","crop_mode":"bogus")", &one,
       P + ": unsupported resample \"nearest\"; expected one of [\"bilinear\", \"bilinear_aa\", \"bicubic_aa\", "
           "\"lanczos3_aa\", \"area\"]"},
      {"crop mode", R"(,"role":"image/primary","crop_mode":"cut","channel_order":"x")", &one,
       P + ": unsupported crop_mode \"cut\"; expected one of [\"zoom\", \"slice\"]"},
      {"channel order", R"(,"role":"image/primary","channel_order":"rgba","dtype":"bogus")", &one,
       P + ": unsupported channel_order \"rgba\"; expected one of [\"rgb\", \"bgr\"]"},
      {"dtype", R"(,"role":"image/primary","dtype":"float31","channels":1)", &one, P + ": unknown dtype \"float31\""},
      {"channels", R"(,"role":"image/primary","channels":1,"render":[1,1])", &one,
       P + ": expects 1 channel(s) but the env image has 3; the adapter does not convert between channel counts (e.g. "
           "RGB vs grayscale)"},
      {"render", R"(,"role":"image/primary","render":[240,320])", &one,
       P + ": declares render 240x320 but the bound camera \"image/primary\" renders 480x640"},
      {"render unchecked on an unsized camera", R"(,"role":"image/primary","render":[240,320])", &unsized,
       "ok cams.image/primary fit=stretch bytes=0"},
      {"bgr on gray", R"(,"role":"image/primary","channel_order":"bgr")", &gray,
       P + ": channel_order \"bgr\" needs a 3-channel image, got 1 channel(s)"},
      {"jpeg on rgba", R"(,"role":"image/primary","jpeg_quality":90)", &rgba,
       P + ": jpeg_quality needs a 3-channel image, got 4 channel(s)"},
      {"bgr and jpeg with unknown channels", R"(,"role":"image/primary","channel_order":"bgr","jpeg_quality":90)",
       &unsized, "ok cams.image/primary fit=stretch bytes=0"},
      {"crop and crop_area", R"(,"role":"image/primary","crop":0.5,"crop_area":0.25)", &one,
       P + ": pass crop (a side fraction) or crop_area (an area fraction), not both"},
      {"same aspect downscale", R"(,"role":"image/primary","height":240,"width":320)", &one,
       "ok cams.image/primary fit=stretch bytes=230400"},
      {"same aspect upscale", R"(,"role":"image/primary","height":960,"width":1280)", &one,
       P + ": target 960x1280 upscales the env's 480x640 image; set allow_upscale to interpolate detail that is not there"},
      {"same aspect upscale allowed", R"(,"role":"image/primary","height":960,"width":1280,"allow_upscale":true)", &one,
       "ok cams.image/primary fit=stretch bytes=3686400"},
      {"aspect change without fit", R"(,"role":"image/primary","height":224,"width":224)", &one,
       P + ": target 224x224 changes the env's 480x640 aspect ratio; set fit to 'stretch', 'crop', or 'pad'"},
      {"aspect change with crop", R"(,"role":"image/primary","height":224,"width":224,"fit":"crop")", &one,
       "ok cams.image/primary fit=crop bytes=150528"},
      {"first declared mode", R"(,"role":"image/primary","height":224,"width":224,"fit":["pad","crop"])", &one,
       "ok cams.image/primary fit=pad bytes=150528"},
      {"only pad avoids enlarging", R"(,"role":"image/primary","height":224,"width":224,"fit":["crop","pad"])", &narrow,
       "ok cams.image/primary fit=pad bytes=150528"},
      {"every fit would upscale", R"(,"role":"image/primary","height":224,"width":224,"fit":["crop"])", &narrow,
       P + ": every declared fit would upscale the env's 100x640 image to 224x224; set allow_upscale or declare a fit "
           "that downscales (e.g. 'pad')"},
      {"both sides enlarge", R"(,"role":"image/primary","height":960,"width":700,"fit":["pad"])", &one,
       P + ": every declared fit would upscale the env's 480x640 image to 960x700; set allow_upscale or declare a fit "
           "that downscales (e.g. 'pad')"},
      {"unknown fit names with an aspect change", R"(,"role":"image/primary","height":224,"width":224,"fit":["squash"])",
       &one,
       P + ": target 224x224 changes the env's 480x640 aspect ratio and the declared fit [\"squash\"] names no mode "
           "this build recognizes; expected 'stretch', 'crop', or 'pad'"},
      {"unknown fit names with the same aspect", R"(,"role":"image/primary","height":240,"width":320,"fit":["squash"])",
       &one,
       P + ": the declared fit [\"squash\"] names no mode this build recognizes; expected 'stretch', 'crop', or 'pad'"},
      {"fit decided on the cropped source", R"(,"role":"image/primary","height":240,"width":320,"crop":0.5)", &one,
       "ok cams.image/primary fit=stretch bytes=230400"},
      {"area crop gives the same fraction", R"(,"role":"image/primary","height":240,"width":320,"crop_area":0.25)", &one,
       "ok cams.image/primary fit=stretch bytes=230400"},
      {"slice sizes the frame", R"(,"role":"image/primary","crop":0.5,"crop_mode":"slice")", &one,
       "ok cams.image/primary fit=stretch bytes=230400"},
      {"zoom keeps the camera size", R"(,"role":"image/primary","crop":0.5)", &one,
       "ok cams.image/primary fit=stretch bytes=921600"},
      {"height alone keeps the camera width", R"(,"role":"image/primary","height":100)", &one,
       P + ": target 100x640 changes the env's 480x640 aspect ratio; set fit to 'stretch', 'crop', or 'pad'"},
      {"unsized camera takes the first declared fit", R"(,"role":"image/primary","height":64,"width":64,"fit":["squash","pad"])",
       &unsized, "ok cams.image/primary fit=pad bytes=0"},
      {"unsized camera with unknown fit names", R"(,"role":"image/primary","height":64,"width":64,"fit":"squash")", &unsized,
       P + ": the declared fit [\"squash\"] names no mode this build recognizes; expected 'stretch', 'crop', or 'pad'"},
      {"unsized camera with declared size and channels", R"(,"role":"image/primary","height":64,"width":64,"channels":3)",
       &unsized, "ok cams.image/primary fit=stretch bytes=12288"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_outcome(c.fields, *c.images), c.expected) << c.name;
}

// 48x64 keeps the 3:4 shape of the 480x640 camera and shrinks it, so no fit is needed and the plan
// gets as far as storing the parsed enum values rather than the leaf's strings.
TEST(ImagePlanning, ThePlanHoldsTheResamplerAndDtypeTheLeafNamed) {
  const ImageMap one{{"image/primary", &kPrimary}};
  auto plan = plan_image(image(R"(,"role":"image/primary","height":48,"width":64,"resample":"lanczos3_aa","dtype":"float16")"),
                         kPath, one, {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->resample, spec::Resample::Lanczos3Aa);
  EXPECT_EQ(plan->dtype, korvex_spaces::DType::Float16);
  EXPECT_FALSE(plan->dtype_failure);
}

// On a blank frame a misspelt dtype doesn't stop planning; the plan carries the failure and
// apply_image reports it. The bogus resample isn't reported on this path, as there is no camera
// image to resize.
TEST(ImagePlanning, ABlankFrameWithAMisspeltDtypeResolvesAndFailsEveryFrame) {
  const ImageMap none;
  auto plan = plan_image(
      image(R"(,"role":"x/none","optional":true,"height":2,"width":2,"channels":1,"dtype":"uint9","resample":"bogus")"),
      kPath, none, {});
  ASSERT_TRUE(plan) << plan.error();
  // Two rounds show that the stored failure is still there after the first frame has returned it.
  for (int frame = 0; frame < 2; ++frame) {
    auto out = apply::apply_image(*plan, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "unsupported dtype \"uint9\" for an image output");
  }
  auto good = plan_image(image(R"(,"role":"x/none","optional":true,"height":2,"width":2,"channels":1,"resample":"bogus")"),
                         kPath, none, {});
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(apply::apply_image(*good, {}));
}

// Being optional doesn't give a blank frame when the env holds the role under an unrecognized
// kind. The leaf also lacks a size, so this check is seen to come before the size check.
TEST(ImagePlanning, AnUnknownEnvKindHoldingTheRoleIsReported) {
  const ImageMap none;
  EXPECT_EQ(plan_outcome(R"(,"role":"x/scan","optional":true)", none, {{"x/scan", "lidar"}}),
            "model input \"image\" needs role \"x/scan\" but the env declares it as unrecognized observation kind "
            "\"lidar\"; upgrade the runtime");
}

TEST(ImagePlanning, FrameWindows) {
  const std::string gap(18, ' ');
  // A window's span counts consecutive frames from the oldest offset to 0, not the entries listed:
  // -200 to 0 is 201 frames and over the limit of 128, while -127 to 0 is exactly 128 and passes.
  // A stack above 1 without offsets gives neither a window nor an error.
  const struct Case {
    std::string fields;
    std::string expected;
  } cases[] = {
      {R"(,"stack":3,"offsets":[-4,-2,0])", "[-4, -2, 0]"},
      {R"(,"stack":3)", "none"},
      {R"(,"stack":1,"stack_pad":"first")", "none"},
      {R"(,"stack":2,"offsets":[-4,-2,0])",
       P + ": stack=2 disagrees with 3 offset(s) [-4, -2, 0];" + gap +
           "a frame window declares both and they are never inferred from each other"},
      {R"(,"stack":2,"offsets":[-200,0])",
       P + ": stack=2 over offsets [-200, 0] spans 201 consecutive" + gap + "frames, more than the 128 a window may hold"},
      {R"(,"stack":2,"offsets":[-127,0])", "[-127, 0]"},
      {R"(,"stack":3,"offsets":[-1,0,0])",
       P + ": offsets must be non-positive and strictly increasing," + gap + "ending at 0 (the current frame), got [-1, 0, 0]"},
      {R"(,"stack":2,"offsets":[0,-1])",
       P + ": offsets must be non-positive and strictly increasing," + gap + "ending at 0 (the current frame), got [0, -1]"},
      {R"(,"stack":1,"stack_pad":"black")",
       P + ": stack_pad only applies to a stacked image;" + gap + "set stack > 1 or drop stack_pad"},
  };
  for (const Case& c : cases) {
    auto w = stack_window(image(R"(,"role":"r")" + c.fields), "\"image\"");
    // Separates the two empty states: w itself false means an error, while *w false is a success
    // with no window.
    const std::string got = !w ? w.error() : !*w ? "none" : int_list(**w);
    EXPECT_EQ(got, c.expected) << c.fields;
  }
}

TEST(ImagePlanning, AnEmptyWindowIsRefused) {
  spec::Image leaf;
  // Set by hand, a stack of 0 agrees with a present but empty offsets list, so the count
  // comparison passes and the ordering rule is what rejects it.
  leaf.stack = 0;
  leaf.offsets.emplace();
  EXPECT_EQ(stack_window(leaf, "\"image\"").error(),
            P + ": offsets must be non-positive and strictly increasing," + std::string(18, ' ') +
                "ending at 0 (the current frame), got []");
}

// An area fraction is stored as a side fraction: sqrt(0.64) = 0.8, giving 480 x 0.8 = 384 by 640 x
// 0.8 = 512. The kind still records that it came from an area.
TEST(ImagePlanning, SlicePlanRecordsTheCutAndCamera) {
  const ImageMap one{{"image/primary", &kPrimary}};
  auto plan = plan_image(image(R"(,"role":"image/primary","crop_area":0.64,"crop_mode":"slice","upside_down":true,"channel_order":"bgr","normalize":true)"),
                         kPath, one, {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->crop.kind, CropKind::Area);
  EXPECT_DOUBLE_EQ(plan->crop.fraction, 0.8);
  EXPECT_EQ(plan->crop.slice_size->height, 384u);
  EXPECT_EQ(plan->crop.slice_size->width, 512u);
  EXPECT_EQ(plan->source_range, (spec::Range{0, 255}));
  EXPECT_EQ(plan->normalize, (spec::Range{0, 1}));
  EXPECT_TRUE(plan->flip);
  EXPECT_TRUE(plan->bgr);
  EXPECT_FALSE(plan->target);
}

TEST(ImagePlanning, CroppedSidesRoundHalfAwayAndStayWithinTheCamera) {
  EXPECT_EQ(cropped_side(5, 0.5), 3u);
  EXPECT_EQ(cropped_side(10, 0.01), 1u);
  EXPECT_EQ(cropped_side(10, -1), 1u);
  // NaN fails every ordered comparison, so a plain range check can let it through; it must come
  // out as the minimum of 1.
  EXPECT_EQ(cropped_side(10, NAN), 1u);
  EXPECT_EQ(cropped_side(10, 3), 10u);
  // Converting a double this large to an unsigned integer is undefined in C++, so the limit has to
  // apply before the conversion.
  EXPECT_EQ(cropped_side(10, 1e300), 10u);
}

// 84 x 84 x 3 values of 4 bytes are 84672. A result of 0 means unknown, returned when the third
// argument is false, the pair is absent or the dtype name gives no width.
TEST(ImagePlanning, FrameBytesSaturate) {
  EXPECT_EQ(frame_bytes("float32", spec::Pair{84, 84}, true, 3), 84u * 84 * 3 * 4);
  EXPECT_EQ(frame_bytes("float32", spec::Pair{84, 84}, false, 3), 0u);
  EXPECT_EQ(frame_bytes("float32", std::nullopt, true, 3), 0u);
  EXPECT_EQ(frame_bytes("unspecified", spec::Pair{84, 84}, true, 3), 0u);
  // Three factors near 2^32 and 8 bytes per value come to about 2^99, so a plain 64-bit product
  // would wrap to a wrong size; the result is pinned at the maximum instead.
  EXPECT_EQ(frame_bytes("float64", spec::Pair{4294967295u, 4294967295u}, true, 4294967295u),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
