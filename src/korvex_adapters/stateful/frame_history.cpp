/*
 * Feeds processed image frames into an episode's windows and builds the model input from them.
 * observe_obs only records frames, while assemble_obs transforms the whole observation, records
 * the frames found in it and writes the stacks back in place. Both push one frame per stacked
 * input, so a step should go through just one of them or its frame is counted twice. Neither looks
 * at step numbers; that check is FrameBuffers::advance_step.
 */
#include "korvex_base/text.hpp"
#include "korvex_adapters/stateful/frame_history.hpp"

#include <vector>

#include <fmt/format.h>

#include "korvex_adapters/apply/image.hpp"
#include "korvex_adapters/apply/obs.hpp"

namespace korvex_adapters::stateful {

using korvex_base::escaped_in_place;

namespace {

using apply::Value;

// Null means the index is past the plans or the plan there is of another kind. observe_obs treats
// that as an error, while assemble_obs uses the plan only to find the black level.
const ImagePlan* image_plan(const ResolvedAdapter& adapter, const StackedPlacement& placement) {
  const auto& plans = adapter.obs_plans();
  if (placement.plan_index >= plans.size()) return nullptr;
  return std::get_if<ImagePlan>(&plans[placement.plan_index]);
}

// A normalized image pads with the lower end of its range, so a minimum of -1 pads with -1.
// Without a plan or normalization the result is empty, and Window::push falls back to 0.
std::optional<double> black_level(const ImagePlan* plan) {
  if (plan == nullptr || !plan->normalize) return std::nullopt;
  return plan->normalize->min;
}

std::string not_a_tensor(const StackedPlacement& placement) {
  return fmt::format("frame-stacked input '{}' must be a tensor", escaped_in_place(placement.key));
}

// Follows the path one segment at a time: a string segment needs a map holding that key, a number
// needs a list long enough. The result points into `payload`, so a caller can overwrite the node
// in place, and it is valid only while the containers around it stay unchanged. An empty path
// yields the payload itself.
tl::expected<Value*, std::string> walk(Value& payload, const NodePath& path) {
  Value* node = &payload;
  for (const auto& seg : path.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      auto* map = std::get_if<apply::ValueMap>(&node->value);
      if (map == nullptr)
        return tl::unexpected(fmt::format("payload path '{}' expected a Dict at '{}', got {}",
                                          escaped_in_place(to_string(path)), escaped_in_place(*key),
                                          apply::kind_name(*node)));
      auto it = map->find(*key);
      if (it == map->end())
        return tl::unexpected(fmt::format("payload path '{}' is missing key '{}'", escaped_in_place(to_string(path)),
                                          escaped_in_place(*key)));
      node = &it->second;
    } else {
      const auto index = std::get<std::uint64_t>(seg);
      auto* list = std::get_if<apply::ValueList>(&node->value);
      if (list == nullptr)
        return tl::unexpected(fmt::format("payload path '{}' expected a Tuple at [{}], got {}",
                                          escaped_in_place(to_string(path)),
                                          index, apply::kind_name(*node)));
      if (index >= list->size())
        return tl::unexpected(fmt::format("payload path '{}' index [{}] is out of range (len {})",
                                          escaped_in_place(to_string(path)),
                                          index, list->size()));
      node = &(*list)[index];
    }
  }
  return node;
}

// The frames the model sees, oldest first.
tl::expected<std::vector<Tensor>, std::string> chosen_frames(const Window& window,
                                                             const StackedPlacement& placement) {
  // Without offsets the model sees the whole window.
  if (!placement.offsets) return std::vector<Tensor>(window.frames.begin(), window.frames.end());
  const auto len = static_cast<std::int64_t>(window.frames.size());
  const std::int64_t newest = len - 1;
  std::vector<Tensor> out;
  out.reserve(placement.offsets->size());
  // Offsets count from the newest frame, and their order is kept: with four frames, offsets -3 and
  // 0 pick indexes 0 and 3.
  for (const std::int32_t offset : *placement.offsets) {
    const std::int64_t at = newest + offset;
    // The first test catches offsets reaching before the oldest frame, the second positive ones:
    // with four frames both -4 and 1 are refused. Widening before the negation keeps the smallest
    // int32 from overflowing.
    if (-static_cast<std::int64_t>(offset) > newest || at >= len)
      return tl::unexpected(fmt::format("frame window for '{}' holds {} frame(s), too few to reach{:38}offset {}",
                                        escaped_in_place(placement.key), len, "", offset));
    out.push_back(window.frames[static_cast<std::size_t>(at)]);
  }
  return out;
}

}  // namespace

tl::expected<void, std::string> observe_obs(const ResolvedAdapter& adapter, const std::string& episode_id,
                                            FrameBuffers& buffers, const apply::ObsMap& observation) {
  const auto& stacked = adapter.stacked();
  if (stacked.empty()) return {};
  // Collected in the order of `stacked`, so frames[i] belongs to stacked[i] in the second loop.
  std::vector<Tensor> frames;
  frames.reserve(stacked.size());
  for (const auto& placement : stacked) {
    const ImagePlan* plan = image_plan(adapter, placement);
    if (plan == nullptr) return tl::unexpected(fmt::format("frame-stacked input '{}' is not an image",
                                                           escaped_in_place(placement.key)));
    auto frame = apply::apply_image(*plan, observation);
    if (!frame) return tl::unexpected(std::move(frame.error()));
    const Tensor* tensor = frame->as_tensor();
    if (tensor == nullptr) return tl::unexpected(not_a_tensor(placement));
    frames.push_back(*tensor);
  }
  // Looked up only once all frames exist, because the lookup may create this episode and drop the
  // oldest; a bad image therefore changes no history.
  auto& history = buffers.episode(episode_id);
  for (std::size_t i = 0; i < stacked.size(); ++i) {
    const auto& placement = stacked[i];
    auto& window = history.windows[placement.key];
    auto pushed = window.push(std::move(frames[i]), placement.span, placement.stack_pad,
                              black_level(image_plan(adapter, placement)));
    if (!pushed) return tl::unexpected(std::move(pushed.error()));
  }
  return {};
}

tl::expected<Value, std::string> assemble_obs(const ResolvedAdapter& adapter, const apply::ObsMap& observation,
                                              const std::string& episode_id, FrameBuffers& buffers,
                                              const apply::CustomTransform& customs,
                                              const apply::EncodingTransform& encodings) {
  auto payload = apply::transform_obs(adapter.obs_plans(), observation, customs);
  if (!payload) return tl::unexpected(std::move(payload.error()));
  // Re-packing may alter the payload, so the frames are taken from it afterwards.
  if (auto failed = encodings.repack_obs(*payload)) return tl::unexpected(std::move(*failed));
  const auto& stacked = adapter.stacked();
  if (stacked.empty()) return payload;

  // A failed transform or re-packing returns before this point and leaves the buffers untouched.
  // From here on a failure keeps the frames already pushed, while the partly stacked payload is
  // discarded.
  auto& history = buffers.episode(episode_id);
  for (const auto& placement : stacked) {
    auto slot = walk(*payload, placement.path);
    if (!slot) return tl::unexpected(std::move(slot.error()));
    // Points into the payload node that is overwritten at the end of the loop body, so it must not
    // be used past that assignment.
    const Tensor* frame = (*slot)->as_tensor();
    if (frame == nullptr) return tl::unexpected(not_a_tensor(placement));
    auto& window = history.windows[placement.key];
    // The current frame is pushed before choosing, so offset 0 means this observation. On an
    // episode's first push the padding already fills the window, and a full stack is available at
    // once.
    auto pushed =
        window.push(*frame, placement.span, placement.stack_pad, black_level(image_plan(adapter, placement)));
    if (!pushed) return tl::unexpected(std::move(pushed.error()));
    auto chosen = chosen_frames(window, placement);
    if (!chosen) return tl::unexpected(std::move(chosen.error()));
    auto stack = Tensor::stack(*chosen);
    if (!stack) return tl::unexpected(fmt::format("frame-stack failed: {}", korvex_spaces::to_string(stack.error())));
    **slot = Value::tensor(std::move(*stack));
  }
  return payload;
}

}  // namespace korvex_adapters::stateful
