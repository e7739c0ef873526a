/*
 * Turns one model image input into a plan by binding it to a camera, then checking names, channels
 * and sizes before settling crop, fit and frame window. An input whose role no camera offers
 * becomes a blank frame if it is optional; otherwise it may take the sole camera available. Crop
 * comes before fit because the fit and upscale checks compare the target with the cropped region,
 * not the full camera image. A height, width or channel count of 0 on a camera means unknown, and
 * the checks that need it are skipped.
 */
#include "korvex_adapters/resolver/image_planning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_adapters/roles/registry.hpp"
#include "korvex_adapters/spec/image.hpp"
#include "korvex_base/text.hpp"
#include "korvex_spaces/dtype.hpp"

namespace korvex_adapters::resolver {

using korvex_base::quoted;

namespace {

using spec::kChannelOrderNames;
using spec::kCropModeNames;
using spec::kResampleNames;

template <std::size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

// Saturates at the 64-bit maximum, so an absurdly large size stays huge instead of wrapping round
// to a small, plausible one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Decides whether a required input may take a camera with another role. Names ending in "_2" are
// refused first, even when the registry knows them.
bool may_rebind(const std::string& role) {
  if (role.ends_with("_2")) return false;
  return roles::in_escape_namespace(role) || roles::role_def(role) != nullptr;
}

std::vector<std::string> fit_names(const spec::Image& leaf) { return leaf.fit ? leaf.fit->wire_names() : std::vector<std::string>{}; }

std::string names_no_mode(const std::string& path, const spec::Image& leaf) {
  return fmt::format(
      "model input {}: the declared fit {} names no mode this build recognizes; expected 'stretch', 'crop', or 'pad'",
      path, quoted_list(fit_names(leaf)));
}

// Plans an input with no camera behind it. The source path and source range stay unset, and crop
// and fit keep their defaults, since there is no picture to cut or resize.
tl::expected<ImagePlan, std::string> blank_plan(const spec::Image& leaf, NodePath path) {
  const std::string text = quoted_path(path);
  // The message text is made before the path is moved into the plan.
  auto offsets = stack_window(leaf, text);
  if (!offsets) return tl::unexpected(std::move(offsets.error()));
  if (!leaf.height || !leaf.width || !leaf.channels)
    return tl::unexpected(fmt::format(
        "model input {}: an optional image the env does not provide needs height, width, and channels to size the "
        "zero-filled frame",
        text));
  ImagePlan p;
  p.normalize = leaf.normalize.target();
  p.path = std::move(path);
  // Nothing but the size is checked here: a frame of zeros is never resized,
  // and a dtype that names none fails when the frame is made.
  p.resample = spec::resample_from_name(leaf.resample).value_or(spec::Resample::Bilinear);
  if (auto dtype = korvex_spaces::dtype_from_name(leaf.dtype))
    p.dtype = *dtype;
  else
    p.dtype_failure = fmt::format("unsupported dtype {} for an image output", quoted(leaf.dtype));
  p.offsets = std::move(*offsets);
  p.blank = BlankFrame{*leaf.height, *leaf.width, *leaf.channels};
  p.frame_bytes = frame_bytes(leaf.dtype, spec::Pair{*leaf.height, *leaf.width}, true, *leaf.channels);
  p.lead_dims = leaf.lead_dims;
  p.stack = leaf.stack;
  p.layout = leaf.layout;
  p.stack_pad = leaf.stack_pad;
  p.fill = leaf.fill.value_or(0);
  return p;
}

}  // namespace

std::uint32_t cropped_side(std::uint32_t d, double fraction) {
  const double v = std::round(static_cast<double>(d) * fraction);
  std::uint64_t n = 0;
  // Written as a negated test so that NaN, which fails every comparison, lands here too.
  // Converting NaN or a value of 2^64 or more to an integer is undefined, so both are caught
  // before the cast.
  if (!(v > 0)) {
    n = 0;  // negative or NaN
  } else if (v >= 18446744073709551616.0) {
    n = std::numeric_limits<std::uint64_t>::max();
  } else {
    n = static_cast<std::uint64_t>(v);
  }
  if (n == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, d));
}

// Returns 0 for "not derivable" if the dtype, size or channel count is unknown. A 224x224 frame
// with 3 channels takes 150528 bytes at one byte per element.
std::uint64_t frame_bytes(const std::string& dtype, const std::optional<spec::Pair>& size, bool channels_known,
                          std::uint32_t channels) {
  auto dt = korvex_spaces::dtype_from_name(dtype);
  if (!dt || !channels_known || !size) return 0;
  return sat_mul(sat_mul(sat_mul(size->height, size->width), channels), korvex_spaces::element_size(*dt));
}

tl::expected<std::optional<std::vector<std::int32_t>>, std::string> stack_window(const spec::Image& leaf,
                                                                                  const std::string& path) {
  if (leaf.stack_pad == spec::StackPad::Black && leaf.stack < 2)
    return tl::unexpected(fmt::format(
        "model input {}: stack_pad only applies to a stacked image;                  set stack > 1 or drop stack_pad",
        path));
  // No offsets is a success holding no value, whatever the stack count.
  if (!leaf.offsets) return std::optional<std::vector<std::int32_t>>();
  const auto& offsets = *leaf.offsets;
  bool ok = !offsets.empty() && offsets.back() == 0 && offsets.front() <= 0;
  // Strict order also rules out duplicates: {-4, -2, 0} passes, {-2, -2, 0} does not.
  for (std::size_t i = 1; ok && i < offsets.size(); ++i) ok = offsets[i - 1] < offsets[i];
  if (!ok)
    return tl::unexpected(fmt::format(
        "model input {}: offsets must be non-positive and strictly increasing,                  ending at 0 (the "
        "current frame), got {}",
        path, int_list(offsets)));
  if (offsets.size() != leaf.stack)
    return tl::unexpected(fmt::format(
        "model input {}: stack={} disagrees with {} offset(s) {};                  a frame window declares both and "
        "they are never inferred from each other",
        path, leaf.stack, offsets.size(), int_list(offsets)));
  // The window holds each frame from the oldest offset to the current one, so {-4, -2, 0} spans 5
  // frames although it stacks 3. The sum is done in 64 bits because negating the lowest 32-bit
  // offset would overflow.
  const std::int64_t span = 1 - std::int64_t{offsets.front()};
  if (span > kMaxWindowSpan)
    return tl::unexpected(fmt::format(
        "model input {}: stack={} over offsets {} spans {} consecutive                  frames, more than the {} a "
        "window may hold",
        path, leaf.stack, int_list(offsets), span, kMaxWindowSpan));
  return leaf.offsets;
}

// Picks how the picture meets the target size, refusing an upscale unless the leaf allows it.
// Without a target nothing is resized and Stretch is just a placeholder.
tl::expected<spec::FitMode, std::string> resolve_fit(const spec::Image& leaf, const std::string& path,
                                                     std::uint32_t h, std::uint32_t w,
                                                     const std::optional<spec::Pair>& target, const ImageCrop* crop) {
  if (!target) return spec::FitMode::Stretch;
  std::uint64_t sh = h, sw = w;
  // Unknown sides stay 0 here; cropping them would turn 0 into 1 and make them look known.
  if (crop) {
    if (sh) sh = cropped_side(h, crop->fraction);
    if (sw) sw = cropped_side(w, crop->fraction);
  }
  const std::uint64_t th = target->height, tw = target->width;
  const std::optional<spec::FitMode> first = leaf.fit ? leaf.fit->first_known() : std::nullopt;
  // With the camera size unknown, neither aspect ratio nor upscaling can be checked, so the first
  // recognized declared fit is taken as it is.
  if (sh == 0 || sw == 0) {
    if (!leaf.fit) return spec::FitMode::Stretch;
    if (first) return *first;
    return tl::unexpected(names_no_mode(path, leaf));
  }
  // Compares aspect ratios without division: 480x640 to 240x320 gives 153600 on both sides.
  if (sh * tw == sw * th) {
    if (leaf.fit && !first) return tl::unexpected(names_no_mode(path, leaf));
    if (leaf.allow_upscale) return spec::FitMode::Stretch;
    // Height alone is enough, since at equal ratios both sides grow together. A 256x256 camera
    // cropped at 0.9 is 230x230, so a 256x256 target counts as an upscale.
    if (th > sh)
      return tl::unexpected(fmt::format(
          "model input {}: target {}x{} upscales the env's {}x{} image; set allow_upscale to interpolate detail that "
          "is not there",
          path, th, tw, sh, sw));
    return spec::FitMode::Stretch;
  }
  if (!leaf.fit)
    return tl::unexpected(fmt::format(
        "model input {}: target {}x{} changes the env's {}x{} aspect ratio; set fit to 'stretch', 'crop', or 'pad'",
        path, th, tw, sh, sw));
  if (!first)
    return tl::unexpected(fmt::format(
        "model input {}: target {}x{} changes the env's {}x{} aspect ratio and the declared fit {} names no mode this "
        "build recognizes; expected 'stretch', 'crop', or 'pad'",
        path, th, tw, sh, sw, quoted_list(fit_names(leaf))));
  if (leaf.allow_upscale) return *first;
  const std::string every = fmt::format(
      "model input {}: every declared fit would upscale the env's {}x{} image to {}x{}; set allow_upscale or declare "
      "a fit that downscales (e.g. 'pad')",
      path, sh, sw, th, tw);
  // If both target sides are larger, even Pad must enlarge the picture. If only one is, Pad alone
  // avoids it by scaling to the tighter side: 480x640 to 360x720 shrinks to 360x480 and fills the
  // rest. Pad is then chosen wherever it stands in the declared list. If neither side is larger,
  // each mode shrinks or keeps the size, and the first recognized one wins.
  const bool taller = th > sh, wider = tw > sw;
  if (taller && wider) return tl::unexpected(every);
  if (taller || wider) {
    if (leaf.fit->contains(spec::FitMode::Pad)) return spec::FitMode::Pad;
    return tl::unexpected(every);
  }
  return *first;
}

tl::expected<ImagePlan, std::string> plan_image(const spec::Image& leaf, NodePath path, const ImageMap& images,
                                                const UnknownRoles& unknown) {
  const std::string text = quoted_path(path);
  if (leaf.fill && !leaf.optional)
    return tl::unexpected(
        fmt::format("model input {}: fill only applies to an optional camera; set optional or drop fill", text));

  const ImageFeature* camera = nullptr;
  std::optional<std::pair<std::string, std::string>> rebound;
  if (auto it = images.find(leaf.role); it != images.end()) {
    camera = it->second;
  } else {
    // Runs before both fallbacks, so its error takes precedence over a blank frame or a substitute
    // camera.
    if (auto r = reject_referenced_unknown(leaf.role, path, unknown); !r) return tl::unexpected(std::move(r.error()));
    // Because this comes before rebinding, an optional input is never given another role's camera,
    // even when only one is offered.
    if (leaf.optional) return blank_plan(leaf, std::move(path));
    if (images.size() != 1 || !may_rebind(leaf.role))
      return tl::unexpected(fmt::format("model input {} wants an image with role {} but the env offers {}", text,
                                        quoted(leaf.role), quoted_keys(images)));
    camera = images.begin()->second;
    rebound.emplace(leaf.role, camera->role);
  }

  auto unsupported = [&](std::string_view field, const std::string& value, auto names) {
    return tl::unexpected(fmt::format("model input {}: unsupported {} {}; expected one of {}", text, field,
                                      quoted(value), quoted_list(names)));
  };
  if (!one_of(leaf.resample, kResampleNames)) return unsupported("resample", leaf.resample, kResampleNames);
  if (!one_of(leaf.crop_mode, kCropModeNames)) return unsupported("crop_mode", leaf.crop_mode, kCropModeNames);
  if (!one_of(leaf.channel_order, kChannelOrderNames))
    return unsupported("channel_order", leaf.channel_order, kChannelOrderNames);
  if (!korvex_spaces::dtype_from_name(leaf.dtype))
    return tl::unexpected(fmt::format("model input {}: unknown dtype {}", text, quoted(leaf.dtype)));
  if (leaf.channels && camera->channels != 0 && *leaf.channels != camera->channels)
    return tl::unexpected(fmt::format(
        "model input {}: expects {} channel(s) but the env image has {}; the adapter does not convert between channel "
        "counts (e.g. RGB vs grayscale)",
        text, *leaf.channels, camera->channels));

  // A declared render size can be compared only with a camera of known size; otherwise it is left
  // out of the plan without an error.
  const bool camera_sized = camera->height != 0 && camera->width != 0;
  std::optional<spec::Pair> render;
  if (leaf.render && camera_sized) {
    if (leaf.render->height != camera->height || leaf.render->width != camera->width)
      return tl::unexpected(fmt::format("model input {}: declares render {}x{} but the bound camera {} renders {}x{}",
                                        text, leaf.render->height, leaf.render->width, quoted(camera->role),
                                        camera->height, camera->width));
    render = leaf.render;
  }

  std::optional<spec::Pair> target;
  // A missing side is taken from the camera unscaled: height 240 alone on a 480x640 camera gives
  // 240x640, which changes the aspect ratio and so needs a declared fit.
  if (leaf.height || leaf.width)
    target = spec::Pair{leaf.height.value_or(camera->height), leaf.width.value_or(camera->width)};

  // Stays 0 when neither side gives a channel count; the 3-channel checks then pass and the
  // frame's byte size is reported as 0.
  const std::uint32_t c = leaf.channels.value_or(camera->channels);
  if (c != 0 && c != 3) {
    if (leaf.channel_order == "bgr")
      return tl::unexpected(
          fmt::format("model input {}: channel_order \"bgr\" needs a 3-channel image, got {} channel(s)", text, c));
    if (leaf.jpeg_quality)
      return tl::unexpected(fmt::format("model input {}: jpeg_quality needs a 3-channel image, got {} channel(s)", text, c));
  }

  if (leaf.crop && leaf.crop_area)
    return tl::unexpected(fmt::format(
        "model input {}: pass crop (a side fraction) or crop_area (an area fraction), not both", text));
  ImageCrop crop;
  if (leaf.crop) {
    crop.kind = CropKind::Side;
    crop.fraction = *leaf.crop;
  } else if (leaf.crop_area) {
    crop.kind = CropKind::Area;
    crop.area = *leaf.crop_area;
    // An area fraction shrinks both sides equally, so an area of 0.81 keeps 0.9 of each side.
    crop.fraction = std::sqrt(*leaf.crop_area);
  }
  crop.slice = leaf.crop_mode == "slice";
  if (crop.kind != CropKind::None && crop.slice && camera_sized)
    crop.slice_size = spec::Pair{cropped_side(camera->height, crop.fraction), cropped_side(camera->width, crop.fraction)};

  auto fit = resolve_fit(leaf, text, camera->height, camera->width, target,
                         crop.kind != CropKind::None ? &crop : nullptr);
  if (!fit) return tl::unexpected(std::move(fit.error()));
  auto offsets = stack_window(leaf, text);
  if (!offsets) return tl::unexpected(std::move(offsets.error()));

  // The output size is the target if there is one, then the slice's size, then the camera's. A
  // zoom crop without a target is therefore counted at the full camera size.
  std::optional<spec::Pair> out_size = target;
  if (!out_size && crop.kind != CropKind::None && crop.slice_size) out_size = crop.slice_size;
  if (!out_size && camera_sized) out_size = spec::Pair{camera->height, camera->width};

  ImagePlan p;
  p.normalize = leaf.normalize.target();
  p.source_range = camera->bounds;
  p.crop = crop;
  p.path = std::move(path);
  p.source = camera->path;
  p.resample = *spec::resample_from_name(leaf.resample);  // both names were checked above
  p.dtype = *korvex_spaces::dtype_from_name(leaf.dtype);
  p.offsets = std::move(*offsets);
  p.rebound = std::move(rebound);
  p.frame_bytes = frame_bytes(leaf.dtype, out_size, c != 0, c);
  p.target = target;
  p.render = render;
  p.lead_dims = leaf.lead_dims;
  p.stack = leaf.stack;
  p.jpeg_quality = leaf.jpeg_quality;
  p.env_layout = camera->layout;
  p.layout = leaf.layout;
  // Two upside-down sides already agree, so a flip is planned only when exactly one of them is.
  p.flip = camera->upside_down != leaf.upside_down;
  p.bgr = leaf.channel_order == "bgr";
  p.stack_pad = leaf.stack_pad;
  p.fit = *fit;
  p.fill = leaf.fill.value_or(0);
  return p;
}

}  // namespace korvex_adapters::resolver
