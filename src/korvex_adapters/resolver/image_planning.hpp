// Planning one model image input: which camera feeds it (or a blank frame),
// the checks on its options, the crop, the fit to the target size, the frame
// window and the size of one output frame. Everything the per-step image
// work needs is settled here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/join.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_adapters/resolver/role_maps.hpp"
#include "korvex_adapters/spec/image.hpp"

namespace korvex_adapters::resolver {

// The largest number of consecutive frames one window may hold.
inline constexpr std::uint32_t kMaxWindowSpan = 128;

// The checks run in a fixed order; the first failure is the message.
tl::expected<ImagePlan, std::string> plan_image(const spec::Image& leaf, NodePath path, const ImageMap& images,
                                                const UnknownRoles& unknown);

// How a source of h x w (0: unknown) reaches the target, after the crop.
tl::expected<spec::FitMode, std::string> resolve_fit(const spec::Image& leaf, const std::string& path,
                                                     std::uint32_t h, std::uint32_t w,
                                                     const std::optional<spec::Pair>& target, const ImageCrop* crop);

// The validated frame offsets; none when the leaf declares none.
tl::expected<std::optional<std::vector<std::int32_t>>, std::string> stack_window(const spec::Image& leaf,
                                                                                  const std::string& path);

// h x w x channels x element size, saturating; 0 for an unknown dtype name,
// unknown channels or no size.
std::uint64_t frame_bytes(const std::string& dtype, const std::optional<spec::Pair>& size, bool channels_known,
                          std::uint32_t channels);

// One side of a crop: round(d x fraction) half away from zero, 1 when that
// is 0, never above d; a negative or NaN product counts as 0.
std::uint32_t cropped_side(std::uint32_t d, double fraction);

}  // namespace korvex_adapters::resolver
