/*
 * Builds one image input for the model from an observation. apply_image fetches the source and
 * brings it to height, width, channel order, after which the optional flip, JPEG round trip, crop
 * and resize work on uint8 pixels. finalize_image then handles channel order, element type, layout
 * and leading dimensions; a blank frame goes straight to it. The rearranging helpers describe
 * their output to gather_strided as a shape, a start offset and strides, all counted in elements
 * and not bytes. The first error ends the chain.
 */
#include "korvex_adapters/apply/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvex_image/decode.hpp"
#include "korvex_image/jpeg.hpp"
#include "korvex_adapters/apply/resample.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::apply {

namespace {

using korvex_spaces::DType;
using spec::ImageLayout;

constexpr std::uint64_t kJpegMaxSide = 65535;

// Sizes derived from fractions: half away from zero, negative (and NaN) as
// 0, saturating at `limit`.
std::uint64_t round_size(double v, std::uint64_t limit) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  // Has to come before the cast, since converting a double beyond the integer's range is
  // undefined. The 64-bit maximum rounds up to 2^64 as a double, so the test needs >= and not >.
  if (r >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint64_t>(r);
}

std::int64_t dim(std::uint64_t v) { return static_cast<std::int64_t>(v); }

tl::expected<Tensor, std::string> source_image(const ImagePlan& plan, const ObsMap& observation) {
  auto found = resolve_in_obs(observation, plan.source);
  if (!found) return tl::unexpected(std::move(found.error()));
  const Value& value = **found;
  if (const Tensor* tensor = value.as_tensor()) {
    // Contiguous uint8 pixels are used as they are and the source range plays no part; other
    // tensors, strided uint8 ones included, go through to_u8_pixels.
    if (tensor->dtype() == DType::Uint8 && tensor->is_contiguous()) return *tensor;
    return tensor_from_u8(to_u8_pixels(*tensor, plan.source_range), tensor->shape());
  }
  if (const auto* bytes = value.as_bytes()) {
    auto frame = korvex_image::decode_image(*bytes);
    if (!frame) return tl::unexpected(fmt::format("could not decode image bytes: {}", frame.error()));
    return tensor_from_u8(std::move(frame->pixels), {dim(frame->height), dim(frame->width), dim(frame->channels)});
  }
  return tl::unexpected(std::string("expected an image array (observation value or encoded image bytes)"));
}

tl::expected<Tensor, std::string> flip(const Tensor& tensor) {
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  const std::int64_t h = dim(dims->d0), w = dim(dims->d1), c = dim(dims->d2);
  // Output pixel (y, x) reads (h-1-y, w-1-x), its channels in order.
  if (h == 0 || w == 0) return gather_strided(tensor, {h, w, c}, 0, {0, 0, 1});
  // Starts at the last pixel and walks backwards. For a 2x3 image with 3 channels the offset is (1
  // * 3 + 2) * 3 = 15 and the strides are -9, -3 and 1.
  return gather_strided(tensor, {h, w, c}, ((h - 1) * w + (w - 1)) * c, {-w * c, -c, 1});
}

// Takes one of three routes: no crop, a whole-pixel window cut out before any resize, or a
// fraction passed on to the resampler as a zoom. In each one a missing target means no resize to a
// new size, except that the zoom route scales back up to the input's own size.
tl::expected<Tensor, std::string> crop_and_resize(const Tensor& image, const ImagePlan& plan) {
  const bool cropping = plan.crop.kind != CropKind::None;
  if (!cropping) {
    if (!plan.target) return image;
    return fit_resize(image, plan.target->height, plan.target->width, plan.resample, 1.0, plan.fit, false);
  }
  const double f = plan.crop.fraction;
  if (plan.crop.slice) {
    auto dims = image_dims(image.shape());
    if (!dims) return tl::unexpected(std::move(dims.error()));
    const auto window = [&](std::uint64_t side) {
      // A side of 224 at fraction 0.9 gives 201.6, so 202. The upper bound is at least 1 because
      // std::clamp requires ordered bounds, even for a side of 0.
      return std::clamp<std::uint64_t>(round_size(static_cast<double>(side) * f, std::numeric_limits<std::uint64_t>::max()),
                                       1, std::max<std::uint64_t>(side, 1));
    };
    auto cut = crop_center(image, window(dims->d0), window(dims->d1));
    if (!cut || !plan.target) return cut;
    return fit_resize(*cut, plan.target->height, plan.target->width, plan.resample, 1.0, plan.fit, false);
  }
  std::uint64_t th = 0, tw = 0;
  if (plan.target) {
    th = plan.target->height, tw = plan.target->width;
  } else {
    auto dims = image_dims(image.shape());
    if (!dims) return tl::unexpected(std::move(dims.error()));
    th = dims->d0, tw = dims->d1;
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // The sides are capped before narrowing, since a plain cast to 32 bits would wrap a larger value
  // round to a small one.
  return fit_resize(image, static_cast<std::uint32_t>(std::min(th, kMax32)),
                    static_cast<std::uint32_t>(std::min(tw, kMax32)), plan.resample, f, plan.fit, true);
}

// Maps byte 0 to the lower end and 255 to the upper end: for [-1, 1], byte 51 gives 0.2 * 2 - 1 =
// -0.6. The image must still be uint8, because the byte count serves as the element count.
tl::expected<Tensor, std::string> normalized(const Tensor& image, DType dtype, spec::Range range) {
  const float lo = static_cast<float>(range.min);
  const float hi = static_cast<float>(range.max);
  const float width = hi - lo;
  const auto pixels = image.to_contiguous_bytes();
  const std::size_t n = pixels.size();
  const auto value = [&](std::uint8_t b) { return ((static_cast<float>(b) / 255.0F) * width) + lo; };
  if (dtype == DType::Float32) {
    // Widening to f64 and narrowing back is exact, so f32 output is written directly.
    std::vector<std::uint8_t> bytes(n * sizeof(float));
    for (std::size_t i = 0; i < n; ++i) {
      const float v = value(pixels.data()[i]);
      std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
    }
    auto out = Tensor::from_vec(std::move(bytes), image.shape(), dtype);
    if (!out) return tl::unexpected(korvex_spaces::to_string(out.error()));
    return std::move(*out);
  }
  std::vector<double> values(n);
  // The value is computed in f32 and only then widened, so the other element types start from the
  // same numbers as float32 output.
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(value(pixels.data()[i]));
  return encode_f64_to(values, image.shape(), dtype);
}

}  // namespace

tl::expected<Tensor, std::string> to_layout(const Tensor& tensor, ImageLayout from, ImageLayout to) {
  // Returns before image_dims runs, so a tensor with an unsuitable shape passes through here and
  // is reported by a later step, if at all.
  if (from == to) return tensor;
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  const std::int64_t d0 = dim(dims->d0), d1 = dim(dims->d1), d2 = dim(dims->d2);
  if (from == ImageLayout::Hwc) {
    // (H, W, C) to (C, H, W): element (c, y, x) reads c + C * (y * W + x).
    return gather_strided(tensor, {d2, d0, d1}, 0, {1, d1 * d2, d2});
  }
  // (C, H, W) to (H, W, C): element (y, x, c) reads c * H * W + y * W + x.
  return gather_strided(tensor, {d1, d2, d0}, 0, {d2, 1, d1 * d2});
}

tl::expected<Tensor, std::string> crop_center(const Tensor& tensor, std::uint64_t ch, std::uint64_t cw) {
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  const std::uint64_t h = dims->d0, w = dims->d1, c = dims->d2;
  // A window beyond the image (a fractional window on a side of 0) would
  // read outside it; the image bounds it.
  ch = std::min(ch, h), cw = std::min(cw, w);
  // An odd margin leaves the extra row or column at the bottom or right: 2 rows out of 5 start at
  // row 1, with 2 rows left below.
  const std::uint64_t top = (h - ch) / 2, left = (w - cw) / 2;
  // The row stride uses the source width w, not cw, because each step down must pass over a full
  // source row.
  return gather_strided(tensor, {dim(ch), dim(cw), dim(c)}, dim((top * w + left) * c), {dim(w * c), dim(c), 1});
}

// Encodes and decodes again to give the pixels JPEG's losses while keeping the shape. The side
// check has to precede the narrowing casts in the encode call.
tl::expected<Tensor, std::string> jpeg_roundtrip(const Tensor& tensor, std::uint8_t quality) {
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  if (dims->d2 != 3)
    return tl::unexpected(fmt::format("jpeg_quality needs a 3-channel image, got {} channel(s)", dims->d2));
  if (dims->d0 > kJpegMaxSide || dims->d1 > kJpegMaxSide) {
    return tl::unexpected(fmt::format("jpeg_quality cannot encode a {}x{} frame; JPEG dimensions are 16-bit", dims->d0,
                                      dims->d1));
  }
  auto pixels = u8_pixels(tensor);
  if (!pixels) return tl::unexpected(std::move(pixels.error()));
  auto encoded = korvex_image::encode_jpeg(*pixels, static_cast<std::uint32_t>(dims->d1),
                                            static_cast<std::uint32_t>(dims->d0), quality);
  if (!encoded) return tl::unexpected(fmt::format("could not jpeg-encode the image: {}", encoded.error()));
  auto decoded = korvex_image::decode_jpeg(*encoded, korvex_image::JpegOutput::Rgb);
  if (!decoded) return tl::unexpected(fmt::format("could not decode the jpeg image: {}", decoded.error()));
  // tensor_from_u8 reports no error, so the pixel count must be known to match the original shape
  // before the two are joined.
  if (decoded->pixels.size() != pixels->size())
    return tl::unexpected(std::string("could not decode the jpeg image: decoded size differs from the frame"));
  return tensor_from_u8(std::move(decoded->pixels), tensor.shape());
}

tl::expected<Tensor, std::string> fit_resize(const Tensor& tensor, std::uint32_t th, std::uint32_t tw,
                                             spec::Resample resample, double fraction, spec::FitMode mode,
                                             bool zoom) {
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  const double s = zoom ? fraction : 1.0;
  // The size of the region that stays visible after the zoom. The scale factors come from it, so
  // the aspect ratio kept is that of the region, which equals the image's own.
  const double eh = static_cast<double>(dims->d0) * s;
  const double ew = static_cast<double>(dims->d1) * s;
  const double kh = static_cast<double>(th) / eh, kw = static_cast<double>(tw) / ew;
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  switch (mode) {
    case spec::FitMode::Stretch: return resize_roi(tensor, th, tw, zoom, resample, fraction);
    case spec::FitMode::Crop: {
      // The larger factor makes the result cover the target. For 480x640 to 224x224 the factors
      // are 0.467 and 0.35, so the resize gives 224x299 and the crop drops 75 columns, starting at
      // column 37.
      const double k = std::fmax(kh, kw);  // a NaN side is ignored
      // Rounding could land just below the target, and crop_center would then return a smaller
      // image, so the target is the lower bound.
      const auto nh = static_cast<std::uint32_t>(std::max<std::uint64_t>(round_size(eh * k, kMax32), th));
      const auto nw = static_cast<std::uint32_t>(std::max<std::uint64_t>(round_size(ew * k, kMax32), tw));
      auto resized = resize_roi(tensor, nh, nw, zoom, resample, fraction);
      if (!resized) return resized;
      return crop_center(*resized, th, tw);
    }
    case spec::FitMode::Pad: break;
  }
  // Must leave here for an empty target, since the clamps below would have a lower bound of 1
  // above an upper bound of 0.
  if (th == 0 || tw == 0) return resize_roi(tensor, th, tw, zoom, resample, fraction);
  // The smaller factor makes the whole region fit. For 480x640 to 224x224 it is 0.35, which gives
  // 168x224 with 28 black rows above and below.
  const double k = std::fmin(kh, kw);
  // The upper bounds keep the picture inside the canvas; the margins and row copies below depend
  // on that.
  const auto nh = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(round_size(eh * k, kMax32), 1, th));
  const auto nw = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(round_size(ew * k, kMax32), 1, tw));
  auto resized = resize_roi(tensor, nh, nw, zoom, resample, fraction);
  if (!resized) return resized;
  const std::uint64_t c = dims->d2;
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(th) * tw * c, 0);
  const auto src = resized->to_contiguous_bytes();
  const std::uint64_t top = (th - nh) / 2, left = (tw - nw) / 2;
  const std::size_t run = static_cast<std::size_t>(nw) * c;
  for (std::uint64_t y = 0; y < nh; ++y) {
    // Rows are copied one at a time because canvas rows are tw pixels wide and the resized rows
    // only nw.
    std::memcpy(canvas.data() + ((top + y) * tw + left) * c, src.data() + y * run, run);
  }
  return tensor_from_u8(std::move(canvas), {dim(th), dim(tw), dim(c)});
}

tl::expected<Value, std::string> finalize_image(const Tensor& tensor, const ImagePlan& plan) {
  Tensor image = tensor;
  if (plan.bgr) {
    auto dims = image_dims(image.shape());
    if (!dims) return tl::unexpected(std::move(dims.error()));
    if (dims->d2 != 3)
      return tl::unexpected(fmt::format("channel_order \"bgr\" needs a 3-channel image, got {} channel(s)", dims->d2));
    const std::int64_t h = dim(dims->d0), w = dim(dims->d1);
    // Starting at channel 2 with stride -1 reads channels 2, 1, 0. This relies on the channels
    // being last, so it must come before to_layout.
    image = gather_strided(image, {h, w, 3}, 2, {w * 3, 3, -1});
  }
  // A type problem recorded in the plan surfaces only here, so errors from the earlier image steps
  // are reported ahead of it.
  if (plan.dtype_failure) return tl::unexpected(*plan.dtype_failure);
  auto values = plan.normalize ? normalized(image, plan.dtype, *plan.normalize) : cast(image, plan.dtype);
  if (!values) return tl::unexpected(std::move(values.error()));
  auto laid = to_layout(*values, ImageLayout::Hwc, plan.layout);
  if (!laid) return tl::unexpected(std::move(laid.error()));
  if (plan.lead_dims > 0) {
    // Prepends dimensions of size 1, which leaves the element count alone: two of them turn (224,
    // 224, 3) into (1, 1, 224, 224, 3).
    std::vector<std::int64_t> shape(plan.lead_dims, 1);
    shape.insert(shape.end(), laid->shape().begin(), laid->shape().end());
    auto reshaped = laid->reshape(shape);
    if (!reshaped) return tl::unexpected(korvex_spaces::to_string(reshaped.error()));
    return Value::tensor(std::move(*reshaped));
  }
  return Value::tensor(std::move(*laid));
}

tl::expected<Value, std::string> apply_image(const ImagePlan& plan, const ObsMap& observation) {
  if (plan.blank) {
    const auto& b = *plan.blank;
    std::uint64_t size = 0;
    // The product with the channel count is checked for wrap-around before it sizes the buffer.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(b.height) * b.width, b.channels, &size) ||
        size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
      return tl::unexpected(fmt::format("cannot make a blank {}x{}x{} frame: the image is too large", b.height, b.width,
                                        b.channels));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), plan.fill);
    // No flip, JPEG or resize follows, so the blank's size is final. The fill is a raw pixel value
    // that is still normalised: 0 becomes -1 for a range of [-1, 1].
    return finalize_image(tensor_from_u8(std::move(bytes), {dim(b.height), dim(b.width), dim(b.channels)}), plan);
  }
  auto image = source_image(plan, observation);
  if (!image) return tl::unexpected(std::move(image.error()));
  auto hwc = to_layout(*image, plan.env_layout, ImageLayout::Hwc);
  if (!hwc) return tl::unexpected(std::move(hwc.error()));
  Tensor current = std::move(*hwc);
  if (plan.flip) {
    auto flipped = flip(current);
    if (!flipped) return tl::unexpected(std::move(flipped.error()));
    current = std::move(*flipped);
  }
  // Runs before the resize, so the compression losses arise at the source resolution and are then
  // resampled with the picture.
  if (plan.jpeg_quality) {
    auto round_trip = jpeg_roundtrip(current, *plan.jpeg_quality);
    if (!round_trip) return tl::unexpected(std::move(round_trip.error()));
    current = std::move(*round_trip);
  }
  auto sized = crop_and_resize(current, plan);
  if (!sized) return tl::unexpected(std::move(sized.error()));
  return finalize_image(*sized, plan);
}

}  // namespace korvex_adapters::apply
