/*
 * Runs apply_image on small frames and compares the shape and bytes it returns. A test starts from
 * plan_for, changes the plan fields it is about, wraps its input with obs_with under the key the
 * plan reads, and passes both to run, which unwraps the tensor or reports the error text. What is
 * expected is either written out by hand or built by calling the resampler or the codec directly
 * with the same numbers. The table of failures calls apply_image itself, because run treats an
 * error as a failed test.
 */
#include "korvex_adapters/apply/image.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvex_image/jpeg.hpp"
#include "korvex_image/png.hpp"
#include "korvex_adapters/apply/resample.hpp"

namespace {

using namespace korvex_adapters::apply;
using korvex_adapters::CropKind;
using korvex_adapters::ImagePlan;
using korvex_adapters::NodePath;
using korvex_adapters::spec::FitMode;
using korvex_adapters::spec::Resample;
using korvex_adapters::spec::ImageLayout;
using korvex_spaces::DType;
using Bytes = std::vector<std::uint8_t>;

// Compares by value, whatever buffer the tensor uses. The result of to_contiguous_bytes is kept in
// b so that both pointers stay valid while the vector copies from them.
Bytes bytes_of(const Tensor& t) {
  auto b = t.to_contiguous_bytes();
  return {b.data(), b.data() + b.size()};
}

// Byte i holds i modulo 256. The lengths used here stay at 30 or below, so the values are distinct
// and a pixel that lands in the wrong place changes the comparison.
Bytes ramp(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// The default source matches the key that obs_with stores. Passing another name is how the
// missing-entry failure is produced.
ImagePlan plan_for(const char* source = "cam") {
  ImagePlan plan;
  plan.source = NodePath().push_key(source);
  plan.dtype = DType::Uint8;
  plan.resample = Resample::Bilinear;
  return plan;
}

ObsMap obs_with(Value value) {
  ObsMap obs;
  obs.emplace("cam", std::move(value));
  return obs;
}

// Uses EXPECT because ASSERT returns without a value and so needs a void function. On failure it
// returns an empty tensor, and the caller's own comparisons then run on that instead of
// dereferencing an error.
Tensor run(const ImagePlan& plan, const ObsMap& obs) {
  auto out = apply_image(plan, obs);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out->as_tensor() : tensor_from_u8({}, {0});
}

// A plan that changes nothing must hand back the caller's own buffer, so equal bytes would not be
// enough here; the storage itself is compared.
TEST(ImagePipeline, ContiguousUint8FramePassesThroughWithoutACopy) {
  const Tensor frame = tensor_from_u8(ramp(2 * 3 * 3), {2, 3, 3});
  const Tensor out = run(plan_for(), obs_with(Value::tensor(frame)));
  EXPECT_TRUE(out.storage().shares_buffer_with(frame.storage()));
  EXPECT_EQ(out.shape(), frame.shape());
}

// The observation is empty, so a blank plan has to succeed without finding its source. The 18
// values are 2 * 3 * 3, and each stays 7.0 in Float32 rather than becoming 7/255. Swapping
// channels changes nothing because they all hold the same fill.
TEST(ImagePipeline, BlankFramesFillAndKeepTheirValueUnderBgr) {
  ImagePlan plan = plan_for();
  plan.blank = korvex_adapters::BlankFrame{2, 3, 3};
  plan.fill = 7;
  plan.dtype = DType::Float32;
  for (bool bgr : {false, true}) {
    plan.bgr = bgr;
    const Tensor out = run(plan, {});
    EXPECT_EQ(out.shape(), (Tensor::Shape{2, 3, 3}));
    EXPECT_EQ(to_f64_vec(out), std::vector<double>(18, 7.0));
  }
}

// Each row changes a few plan fields through a captureless lambda, which converts to the plain
// function pointer in Case. Inputs are small enough to follow each byte by hand.
TEST(ImagePipeline, GeometryGoldens) {
  struct Case {
    const char* name;
    Tensor input;
    void (*configure)(ImagePlan&);
    Tensor::Shape shape;
    Bytes want;
  };
  const Case cases[] = {
      {"flip reverses rows and columns", tensor_from_u8({1, 2, 3, 4}, {2, 2, 1}),
       [](ImagePlan& p) { p.flip = true; }, {2, 2, 1}, {4, 3, 2, 1}},
      {"flip keeps channel order", tensor_from_u8({1, 2, 3, 4, 5, 6}, {1, 2, 3}),
       [](ImagePlan& p) { p.flip = true; }, {1, 2, 3}, {4, 5, 6, 1, 2, 3}},
      {"slice 0.5 of 4x6", tensor_from_u8(ramp(24), {4, 6, 1}),
       [](ImagePlan& p) {
         // Half of 4x6 is 2x3. The cut starts at row (4 - 2) / 2 = 1 and column (6 - 3) / 2 = 1.5,
         // taken down to 1, so the first byte is 1 * 6 + 1 = 7 and the next row starts at 13.
         p.crop.kind = CropKind::Side, p.crop.fraction = 0.5, p.crop.slice = true;
       },
       {2, 3, 1}, {7, 8, 9, 13, 14, 15}},
      {"slice 0.3 of 4x6", tensor_from_u8(ramp(24), {4, 6, 1}),
       [](ImagePlan& p) {
         // The sides are rounded, not cut down: 4 * 0.3 = 1.2 gives 1 row and 6 * 0.3 = 1.8 gives
         // 2 columns. The start is row 1, column 2, so the first byte is 1 * 6 + 2 = 8.
         p.crop.kind = CropKind::Side, p.crop.fraction = 0.3, p.crop.slice = true;
       },
       {1, 2, 1}, {8, 9}},
      {"pad 2x4 into 4x4", tensor_from_u8(ramp(8), {2, 4, 1}),
       [](ImagePlan& p) {
         // The width already fits, so the scale is 1 and the pixels are untouched. The two spare
         // rows are shared out, one above and one below, and hold 0 as the plan's fill is left
         // alone.
         p.target = korvex_adapters::spec::Pair{4, 4}, p.fit = FitMode::Pad;
       },
       {4, 4, 1}, {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}},
      {"bgr swaps channels", tensor_from_u8({1, 2, 3, 4, 5, 6}, {1, 2, 3}),
       [](ImagePlan& p) { p.bgr = true; }, {1, 2, 3}, {3, 2, 1, 6, 5, 4}},
      {"chw in and out", tensor_from_u8(ramp(30), {3, 2, 5}),
       [](ImagePlan& p) {
         // With CHW on both sides the bytes come back in the order they went in. The next row
         // leaves the output layout at its default, so the planes 1 2, 3 4 and 5 6 are interleaved
         // into the pixels 1 3 5 and 2 4 6. The lead dims row only puts two axes of length 1 in
         // front.
         p.env_layout = ImageLayout::Chw, p.layout = ImageLayout::Chw;
       },
       {3, 2, 5}, ramp(30)},
      {"chw to hwc", tensor_from_u8({1, 2, 3, 4, 5, 6}, {3, 1, 2}),
       [](ImagePlan& p) { p.env_layout = ImageLayout::Chw; }, {1, 2, 3}, {1, 3, 5, 2, 4, 6}},
      {"lead dims", tensor_from_u8(ramp(18), {2, 3, 3}),
       [](ImagePlan& p) { p.lead_dims = 2; }, {1, 1, 2, 3, 3}, ramp(18)},
  };
  for (const auto& c : cases) {
    // A fresh plan for each row, so that no setting carries over into the next one.
    ImagePlan plan = plan_for();
    c.configure(plan);
    const Tensor out = run(plan, obs_with(Value::tensor(c.input)));
    EXPECT_EQ(out.shape(), c.shape) << c.name;
    EXPECT_EQ(bytes_of(out), c.want) << c.name;
  }
}

// Covering 4x4 from 2x4 takes the larger of the scales 4/2 and 4/4, so the frame grows to 4x8
// before it is cut to the target.
TEST(ImagePipeline, CropFitCoversThenCutsTheCentre) {
  const Tensor src = tensor_from_u8(ramp(8), {2, 4, 1});
  ImagePlan plan = plan_for();
  plan.target = korvex_adapters::spec::Pair{4, 4};
  plan.fit = FitMode::Crop;
  const Tensor out = run(plan, obs_with(Value::tensor(src)));
  auto scaled = resize_roi(src, 4, 8, false, Resample::Bilinear, 1.0);
  ASSERT_TRUE(scaled);
  const Bytes big = bytes_of(*scaled);
  Bytes want;
  // The 8 scaled columns exceed the target by 4, half of it on each side, which leaves columns 2
  // to 5.
  for (int y = 0; y < 4; ++y)
    for (int x = 2; x < 6; ++x) want.push_back(big[y * 8 + x]);
  EXPECT_EQ(out.shape(), (Tensor::Shape{4, 4, 1}));
  EXPECT_EQ(bytes_of(out), want);
}

// Without slice, a crop resamples its region instead of copying it. With no target set, the size
// to fill is that of the frame, so the result must equal a zoomed resize from 6x8 to 6x8 at
// fraction 0.5.
TEST(ImagePipeline, ZoomWithoutTargetMagnifiesBackToTheFrame) {
  std::mt19937 rng(3);
  Bytes px(6 * 8 * 3);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  const Tensor src = tensor_from_u8(px, {6, 8, 3});
  ImagePlan plan = plan_for();
  plan.crop.kind = CropKind::Side, plan.crop.fraction = 0.5;
  const Tensor out = run(plan, obs_with(Value::tensor(src)));
  auto want = resize_roi(src, 6, 8, true, Resample::Bilinear, 0.5);
  ASSERT_TRUE(want);
  EXPECT_EQ(bytes_of(out), bytes_of(*want));
}

TEST(ImagePipeline, FloatSourcesScaleAndNormalizeInF32) {
  auto src = Tensor::from_vec(Bytes(8), {1, 2, 1}, DType::Float32);
  const float values[] = {0.0F, 1.0F};
  Bytes raw(8);
  // Tensor::from_vec takes raw bytes, so the two floats are copied in with the machine's own byte
  // order.
  std::memcpy(raw.data(), values, 8);
  const Tensor floats = *Tensor::from_vec(std::move(raw), {1, 2, 1}, DType::Float32);
  // A float source counts as 0 to 1, so 1.0 becomes 255 when the output is uint8.
  EXPECT_EQ(bytes_of(run(plan_for(), obs_with(Value::tensor(floats)))), (Bytes{0, 255}));

  ImagePlan plan = plan_for();
  plan.dtype = DType::Float32;
  // The unit range is stretched onto [-1, 1]: 0 goes to -1 and 1 goes to 1.
  plan.normalize = korvex_adapters::spec::Range{-1, 1};
  EXPECT_EQ(to_f64_vec(run(plan, obs_with(Value::tensor(floats)))), (std::vector<double>{-1.0, 1.0}));

  const Tensor mid = tensor_from_u8({128}, {1, 1, 1});
  const Tensor out = run(plan, obs_with(Value::tensor(mid)));
  // Follows the expected order in single precision: divide by 255, multiply by the width of the
  // range, 2, then add its lower end, -1. Another order could round differently.
  const float want = ((128.0F / 255.0F) * 2.0F) + -1.0F;
  float got = 0;
  std::memcpy(&got, bytes_of(out).data(), 4);
  // Compares bit patterns, so a difference in the last place fails.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want));
  // Pins the pattern itself, about 0.0039216, so that the check does not rest only on how this
  // test's expression is evaluated.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got), 0x3B808100u);

  plan.dtype = DType::Float64;  // f32 precision, widened
  EXPECT_EQ(to_f64_vec(run(plan, obs_with(Value::tensor(mid))))[0], static_cast<double>(want));
}

TEST(ImagePipeline, JpegRoundTripMatchesTheCodec) {
  std::mt19937 rng(5);
  Bytes px(16 * 24 * 3);
  // i / 3 is the pixel and % 24 its column, so each row is a ramp from 0 to 230 with noise of 0 to
  // 3 on top. The largest value is 233, which fits a byte.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i / 3) % 24 * 10 + (rng() & 3));
  ImagePlan plan = plan_for();
  plan.jpeg_quality = 90;
  const Tensor out = run(plan, obs_with(Value::tensor(tensor_from_u8(px, {16, 24, 3}))));
  // The codec takes width before height, the reverse of the {16, 24, 3} shape.
  auto encoded = korvex_image::encode_jpeg(px, 24, 16, 90);
  ASSERT_TRUE(encoded);
  auto decoded = korvex_image::decode_jpeg(*encoded, korvex_image::JpegOutput::Rgb);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(out.shape(), (Tensor::Shape{16, 24, 3}));
  EXPECT_EQ(bytes_of(out), decoded->pixels);
  // Shows that the lossy trip really changed the pixels; otherwise the equality above would also
  // hold for a frame that was passed through.
  EXPECT_NE(bytes_of(out), px);
}

// A one-channel PNG must stay one channel and not be widened to three.
TEST(ImagePipeline, EncodedBytesAreDecodedWithTheirChannels) {
  auto grey = korvex_image::encode_png(Bytes{10, 20, 30, 40}, 2, 2, 1);
  ASSERT_TRUE(grey);
  const Tensor out = run(plan_for(), obs_with(Value::bytes(*grey)));
  EXPECT_EQ(out.shape(), (Tensor::Shape{2, 2, 1}));
  EXPECT_EQ(bytes_of(out), (Bytes{10, 20, 30, 40}));
}

TEST(ImagePipeline, FailuresGiveTheirTexts) {
  auto grey = korvex_image::encode_png(Bytes{10, 20, 30, 40}, 2, 2, 1);
  ASSERT_TRUE(grey);
  Bytes corrupt_png = *grey;
  // Cuts off the 12-byte end chunk of the PNG and the 4 bytes before it, while the signature at
  // the front still marks it as a PNG.
  corrupt_png.resize(corrupt_png.size() - 16);
  Bytes corrupt_jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x12, 0x34, 0x56};
  auto small = korvex_image::encode_jpeg(Bytes(16 * 16 * 3, 9), 16, 16, 80);
  ASSERT_TRUE(small);
  Bytes bomb = *small;
  // Looks for the baseline frame header of the JPEG. After the two marker bytes come a two-byte
  // length and one byte of precision, so height starts at i + 5 and width at i + 7. The bound i +
  // 8 keeps these writes inside the buffer. Only the claimed size changes, giving 3,600,000,000
  // pixels against a limit of 67,108,864.
  for (std::size_t i = 0; i + 8 < bomb.size(); ++i) {
    if (bomb[i] == 0xFF && bomb[i + 1] == 0xC0) {
      bomb[i + 5] = 0xEA, bomb[i + 6] = 0x60, bomb[i + 7] = 0xEA, bomb[i + 8] = 0x60;  // 60000 x 60000
      break;
    }
  }
  struct Case {
    const char* name;
    Value value;
    void (*configure)(ImagePlan&);
    std::string want;  // the whole text, or its start when it ends in "..."
  };
  const auto none = [](ImagePlan&) {};
  // The grey rows feed a PNG, so their errors concern the channel count that a later step needs
  // and not the source format. The tall frame has 70000 rows, above the 65535 that 16 bits can
  // hold.
  const Case cases[] = {
      {"text", Value::text("x"), none, "expected an image array (observation value or encoded image bytes)"},
      {"corrupt png", Value::bytes(corrupt_png), none, "could not decode image bytes: ..."},
      {"corrupt jpeg", Value::bytes(corrupt_jpeg), none, "could not decode image bytes: ..."},
      {"unknown bytes", Value::bytes({1, 2, 3}), none, "could not decode image bytes: unknown image format (neither PNG nor JPEG)"},
      {"bomb", Value::bytes(bomb), none,
       "could not decode image bytes: JPEG image of 60000x60000 exceeds the decoding limit of 67108864 pixels"},
      {"grey jpeg", Value::bytes(*grey), [](ImagePlan& p) { p.jpeg_quality = 50; },
       "jpeg_quality needs a 3-channel image, got 1 channel(s)"},
      {"grey bgr", Value::bytes(*grey), [](ImagePlan& p) { p.bgr = true; },
       "channel_order \"bgr\" needs a 3-channel image, got 1 channel(s)"},
      {"tall jpeg", Value::tensor(tensor_from_u8(Bytes(70000 * 3), {70000, 1, 3})),
       [](ImagePlan& p) { p.jpeg_quality = 50; }, "jpeg_quality cannot encode a 70000x1 frame; JPEG dimensions are 16-bit"},
      {"two axes", Value::tensor(tensor_from_u8(Bytes(6), {2, 3})), [](ImagePlan& p) { p.flip = true; },
       "expected an HWC image with 3 axes, got shape [2, 3]"},
      {"dtype", Value::tensor(tensor_from_u8(Bytes(3), {1, 1, 3})),
       [](ImagePlan& p) { p.dtype_failure = "unsupported dtype \"u8\" for an image output"; },
       "unsupported dtype \"u8\" for an image output"},
      {"int8 overflow", Value::tensor(tensor_from_u8({200, 0, 0}, {1, 1, 3})), [](ImagePlan& p) { p.dtype = DType::Int8; },
       "value 200 is out of range for Int8"},
      {"non-integral", Value::tensor(tensor_from_u8({1, 0, 0}, {1, 1, 3})),
       [](ImagePlan& p) {
         // Byte 1 maps to 1/255, which has a fractional part and so cannot become an Int32. The
         // digits in the message are those of the single-precision value printed as a double.
         p.dtype = DType::Int32, p.normalize = korvex_adapters::spec::Range{0, 1};
       },
       "cannot cast non-integral value 0.003921568859368563 to int32"},
  };
  for (const auto& c : cases) {
    ImagePlan plan = plan_for();
    c.configure(plan);
    auto out = apply_image(plan, obs_with(c.value));
    // Stops the test here on an unexpected success, since error() below may only be read from a
    // failure.
    ASSERT_FALSE(out) << c.name;
    if (c.want.ends_with("...")) {
      // Drops the three dots and compares only the start, which leaves the decoder's own wording
      // open. The size check that follows still demands that some reason comes after the prefix.
      EXPECT_TRUE(out.error().starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << out.error();
      EXPECT_GT(out.error().size(), c.want.size() - 3) << c.name;
    } else {
      EXPECT_EQ(out.error(), c.want) << c.name;
    }
  }
  // The stored entry is a number and not an image, yet the error is about the missing key: the
  // lookup fails before any value is examined.
  auto missing = apply_image(plan_for("other"), obs_with(Value::number(1)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "observation is missing entry 'other' for source 'other'; available: ['cam']");
}

// Half of 0 rows is 0 and half of 4 columns is 2. The buffer holds no bytes, so a slice kept to at
// least one row would have nothing to read.
TEST(ImagePipeline, SliceOfAnEmptySideDoesNotReadOutside) {
  ImagePlan plan = plan_for();
  plan.crop.kind = CropKind::Side, plan.crop.fraction = 0.5, plan.crop.slice = true;
  const Tensor out = run(plan, obs_with(Value::tensor(tensor_from_u8({}, {0, 4, 3}))));
  EXPECT_EQ(out.shape(), (Tensor::Shape{0, 2, 3}));
}

}  // namespace
