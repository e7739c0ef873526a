#include "korvex_runtime/model/internal/grouped_predict.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_runtime/model/adapted_model_handler.hpp"
#include "korvex_runtime/model/input_summary.hpp"
#include "korvex_runtime/model/internal/blocking.hpp"
#include "korvex_runtime/model/internal/route_predict.hpp"

namespace korvex_runtime::model {

namespace detail {

namespace {

struct Prepared {
  LaneInputs inputs;
  std::vector<EpisodeInfo> episodes;
  std::shared_ptr<const RouteConfig> config;
  std::size_t position = 0;
  std::uint64_t lanes = 0;
};

using Slot = std::optional<Result<PredictFrames>>;

bool fuses(const PredictFn& predict, std::uint32_t horizon) {
  if (horizon >= 2) return predict.has_chunk_batch() || (!predict.has_chunk() && predict.has_batch());
  return predict.has_batch();
}

void run_unfused(std::vector<Prepared>& group, std::uint32_t horizon, PredictFn& predict, std::vector<Slot>& slots,
                 std::atomic<std::uint64_t>& adapter_ns, std::atomic<bool>& warned_short_chunk) {
  for (auto& member : group) {
    const std::string summary = input_summary(member.inputs);
    auto frames = dispatch_corners(predict, std::move(member.inputs), member.episodes, horizon, member.lanes,
                                   warned_short_chunk);
    if (!frames) {
      slots[member.position] = tl::unexpected(annotate_predict_error(std::move(frames.error()), summary));
    } else {
      slots[member.position] = finish_route_frames(*member.config, std::move(*frames), adapter_ns);
    }
  }
}

void run_fused(std::vector<Prepared>& group, std::uint32_t horizon, PredictFn& predict, std::vector<Slot>& slots,
               std::atomic<std::uint64_t>& adapter_ns, std::atomic<bool>& warned_short_chunk) {
  struct FusedGroup {
    std::string summary;
    std::shared_ptr<const RouteConfig> config;
    std::size_t position = 0;
    std::size_t inputs = 0;
  };
  std::vector<FusedGroup> segments;
  segments.reserve(group.size());
  LaneInputs inputs;
  std::vector<EpisodeInfo> episodes;
  for (auto& member : group) {
    segments.push_back({input_summary(member.inputs), member.config, member.position, member.inputs.size()});
    std::move(member.inputs.begin(), member.inputs.end(), std::back_inserter(inputs));
    std::move(member.episodes.begin(), member.episodes.end(), std::back_inserter(episodes));
  }
  Result<LaneFrames> frames;
  if (inputs.size() != episodes.size()) {
    frames = tl::unexpected(Error::internal(
        fmt::format("fused predict concatenated {} episode rows for {} lanes", episodes.size(), inputs.size())));
  } else {
    const std::uint64_t lanes = inputs.size();
    frames = dispatch_corners(predict, std::move(inputs), episodes, horizon, lanes, warned_short_chunk);
  }
  if (!frames) {
    for (const auto& segment : segments) {
      slots[segment.position] = tl::unexpected(annotate_predict_error(frames.error(), segment.summary));
    }
    return;
  }
  auto next = frames->begin();
  for (const auto& segment : segments) {
    // dispatch_corners returns one entry per lane, so every segment finds its own.
    LaneFrames own(std::make_move_iterator(next), std::make_move_iterator(next + static_cast<std::ptrdiff_t>(segment.inputs)));
    next += static_cast<std::ptrdiff_t>(segment.inputs);
    slots[segment.position] = finish_route_frames(*segment.config, std::move(own), adapter_ns);
  }
}

}  // namespace

std::vector<Result<PredictFrames>> predict_grouped_fused(const std::vector<GroupLane>& lanes,
                                                         const std::vector<ModelObservation>& observations,
                                                         PredictFn& predict, std::atomic<std::uint64_t>& adapter_ns,
                                                         std::atomic<bool>& warned_short_chunk) {
  std::vector<Slot> slots(observations.size());
  std::map<std::uint32_t, std::vector<Prepared>> by_horizon;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const ModelObservation& observation = observations[i];
    if (const auto* horizon = std::get_if<std::uint32_t>(&lanes[i])) {
      slots[i] = predict.predict_spec_less_chunked(observation, *horizon);
      continue;
    }
    RouteEntry& entry = *std::get<std::shared_ptr<RouteEntry>>(lanes[i]);
    Result<LaneInputs> inputs;
    std::shared_ptr<const RouteConfig> config;
    {
      std::lock_guard lock(entry.mu);
      inputs = assemble_route_inputs(entry, observation, adapter_ns);
      config = entry.config;
    }
    if (!inputs) {
      slots[i] = tl::unexpected(std::move(inputs.error()));
      continue;
    }
    const std::uint32_t horizon = std::max<std::uint32_t>(config->execution_horizon, 1);
    by_horizon[horizon].push_back(
        Prepared{std::move(*inputs), observation.context.episodes, std::move(config), i, observation.lanes});
  }
  for (auto& [horizon, group] : by_horizon) {
    if (fuses(predict, horizon)) {
      run_fused(group, horizon, predict, slots, adapter_ns, warned_short_chunk);
    } else {
      run_unfused(group, horizon, predict, slots, adapter_ns, warned_short_chunk);
    }
  }
  std::vector<Result<PredictFrames>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace detail

asio::awaitable<std::vector<Result<PredictFrames>>> AdaptedModelHandler::predict_grouped(
    std::vector<ModelObservation> observations) {
  auto state = state_;
  const PredictFn& predict = *state->predict;
  const bool fused = predict.allow_fusion() && (predict.has_chunk_batch() || predict.has_batch()) &&
                     observations.size() >= 2;
  std::vector<Result<PredictFrames>> out;
  out.reserve(observations.size());
  if (!fused) {
    for (auto& observation : observations) {
      auto frames = co_await predict_chunked(std::move(observation));
      out.push_back(std::move(frames));
    }
    co_return out;
  }
  std::vector<detail::GroupLane> lanes;
  lanes.reserve(observations.size());
  for (const auto& observation : observations) {
    if (auto entry = state->entry(observation.context.env_id)) {
      lanes.emplace_back(std::move(entry));
    } else {
      lanes.emplace_back(state->spec_less_horizon(observation.context.env_id));
    }
  }
  const std::size_t members = observations.size();
  auto job = [state, lanes = std::move(lanes), observations = std::move(observations)]() {
    return detail::predict_grouped_fused(lanes, observations, *state->predict, state->adapter_ns,
                                         state->warned_short_chunk);
  };
  auto outcome = co_await detail::run_blocking(state->blocking, std::move(job));
  if (outcome) co_return std::move(*outcome);
  const Error failed = Error::internal(fmt::format("grouped predict task panicked: {}", outcome.error()));
  for (std::size_t i = 0; i < members; ++i) out.push_back(tl::unexpected(failed));
  co_return out;
}

}  // namespace korvex_runtime::model
