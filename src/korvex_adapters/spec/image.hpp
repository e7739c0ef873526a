// The model image leaf: one camera frame the model takes, with its size,
// layout, type, normalisation, stacking, cropping and resampling settings.
// Read from the keys of a leaf object; the resolver gives them effect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_adapters/spec/accept_set.hpp"
#include "korvex_adapters/spec/extras.hpp"
#include "korvex_adapters/spec/fit_mode.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// Axis order of a frame: height, width, channels or channels first.
enum class ImageLayout { Hwc, Chw };
inline constexpr std::array<std::string_view, 2> kImageLayoutNames{"hwc", "chw"};

// How a stack is padded at an episode's start.
enum class StackPad { First, Black };
inline constexpr std::array<std::string_view, 2> kStackPadNames{"first", "black"};

// The resamplers, crop modes and channel orders an image leaf may name.
inline constexpr std::array<std::string_view, 5> kResampleNames{"bilinear", "bilinear_aa", "bicubic_aa",
                                                                "lanczos3_aa", "area"};
inline constexpr std::array<std::string_view, 2> kCropModeNames{"zoom", "slice"};
inline constexpr std::array<std::string_view, 2> kChannelOrderNames{"rgb", "bgr"};

// The resamplers by kind, in the order of their names; a resolved plan keeps
// the kind, and the name is only for text.
enum class Resample { Bilinear, BilinearAa, BicubicAa, Lanczos3Aa, Area };

std::string_view wire_name(ImageLayout l);
std::string_view wire_name(StackPad p);
std::string_view wire_name(Resample r);

// The resampler a leaf names, compared exactly; none for any other name.
std::optional<Resample> resample_from_name(std::string_view name);

// A wire name, or a one-key object mapping one to null.
Read<ImageLayout> de_image_layout(const Value& v);

// Off (false), on (true: the range [0, 1]) or an explicit range.
struct Normalize {
  enum class Form { Off, On, Range };
  Form form = Form::Off;
  spec::Range range;  // only for Form::Range

  // The range normalisation maps into; none when off.
  std::optional<spec::Range> target() const;

  friend bool operator==(const Normalize&, const Normalize&) = default;
};

std::string default_uint8();
std::string default_bilinear();
std::string default_zoom();
std::string default_rgb();

struct Image {
  std::string role;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> width;
  ImageLayout layout = ImageLayout::Hwc;
  std::optional<std::uint32_t> channels;
  std::string dtype = default_uint8();
  Normalize normalize;
  std::uint32_t lead_dims = 0;
  bool upside_down = false;
  std::string resample = default_bilinear();
  bool allow_upscale = false;
  std::optional<AcceptSet<FitMode>> fit;
  bool optional = false;
  std::optional<std::uint8_t> fill;
  std::uint32_t stack = 1;
  std::optional<double> crop;
  std::optional<double> crop_area;
  std::string crop_mode = default_zoom();
  std::optional<std::uint8_t> jpeg_quality;
  std::string channel_order = default_rgb();
  std::optional<Pair> render;
  std::optional<std::vector<std::int32_t>> offsets;
  StackPad stack_pad = StackPad::First;
  Extras extras;

  friend bool operator==(const Image&, const Image&) = default;
};

// The keys of one image leaf object ("type" removed), in byte order and each
// once. The first bad value, in key order, is the error; no check across
// fields is made here.
Read<Image> read_image(const korvex_base::json::Object& entries);

}  // namespace korvex_adapters::spec
