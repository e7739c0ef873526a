// The image pipeline: one camera observation (a tensor of any dtype or
// encoded PNG/JPEG bytes) turned into a model's image input by its plan:
// layout, flip, JPEG round trip, crop, fit and resize, channel order, dtype
// and value range, output layout. Between input and output the image is one
// uint8 HWC tensor; a contiguous uint8 HWC frame that needs none of the
// steps passes through without a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"

namespace korvex_adapters::apply {

tl::expected<Value, std::string> apply_image(const ImagePlan& plan, const ObsMap& observation);

// Axis order between hwc and chw; the tensor itself when they are equal.
tl::expected<Tensor, std::string> to_layout(const Tensor& tensor, spec::ImageLayout from, spec::ImageLayout to);

// The centred ch x cw window of an HWC image, every channel kept (a window
// larger than the image is cut to the image).
tl::expected<Tensor, std::string> crop_center(const Tensor& tensor, std::uint64_t ch, std::uint64_t cw);

// Encoded as a baseline 4:2:0 JPEG at `quality` and decoded again.
tl::expected<Tensor, std::string> jpeg_roundtrip(const Tensor& tensor, std::uint8_t quality);

// Resized to th x tw: stretched, covered then cut (crop), or contained then
// padded with black (pad).
tl::expected<Tensor, std::string> fit_resize(const Tensor& tensor, std::uint32_t th, std::uint32_t tw,
                                             spec::Resample resample, double fraction, spec::FitMode mode,
                                             bool zoom);

// Channel order, dtype and value range, layout and leading unit axes.
tl::expected<Value, std::string> finalize_image(const Tensor& tensor, const ImagePlan& plan);

}  // namespace korvex_adapters::apply
