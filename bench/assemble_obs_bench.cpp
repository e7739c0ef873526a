// One predicted step of a frame-stacked image input: 84x84x3 uint8 frames,
// stack 4, across 16 lanes (episodes), as the model side assembles them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvex_adapters/stateful/frame_history.hpp"

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::apply;

// Times assemble_obs over all 16 lanes with one fixed uint8 frame per lane. The plan, observations
// and episode ids are built before the loop, and one FrameBuffers serves every lane and iteration,
// with each lane passed under its own episode id.
constexpr int kLanes = 16;

ResolvedAdapter stacked_plan() {
  ImagePlan image;
  image.source = NodePath().push_key("cam");
  image.path = NodePath().push_key("img");
  image.dtype = korvex_spaces::DType::Uint8;
  image.resample = korvex_adapters::spec::Resample::Bilinear;
  image.stack = 4;
  StackedPlacement placement;
  placement.path = image.path;
  placement.key = "img";
  // Index 0 is the position of the image in the plan's image list, which has this one entry. The
  // placement's path and stack repeat the image's own, so change them together.
  placement.plan_index = 0;
  placement.span = 4;
  placement.stack = 4;
  return ResolvedAdapter({image}, {}, {placement}, {}, {});
}

void BM_AssembleObs(benchmark::State& state) {
  const auto plan = stacked_plan();
  std::vector<ObsMap> observations(kLanes);
  std::vector<std::string> episodes;
  for (int lane = 0; lane < kLanes; ++lane) {
    observations[lane].emplace(
        "cam", Value::tensor(tensor_from_u8(std::vector<std::uint8_t>(84 * 84 * 3, std::uint8_t(lane)), {84, 84, 3})));
    episodes.push_back("episode-" + std::to_string(lane));
  }
  stateful::FrameBuffers buffers;
  for (auto _ : state) {
    for (int lane = 0; lane < kLanes; ++lane) {
      auto payload = stateful::assemble_obs(plan, observations[lane], episodes[lane], buffers, SkipCustoms{},
                                            NoEncodings{});
      if (!payload) state.SkipWithError(payload.error().c_str());
      benchmark::DoNotOptimize(payload);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
  // Counts stacked output, not input: 16 x 4 x 21,168 = 1,354,752 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * kLanes * 4 * 84 * 84 * 3);
}
BENCHMARK(BM_AssembleObs);

}  // namespace
