// The adapters' resamplers on a 480 x 640 x 3 camera frame resized to
// 224 x 224 and on a 210 x 160 game frame (3 channels and 1) resized to
// 84 x 84: each
// filter with a cold and a warm weight cache, on one thread and on eight; a
// whole image plan per frame (zoom 0.8, bilinear_aa, f32 normalise, CHW);
// and the passthrough of a frame that needs no step, with the bytes it
// allocates. bench/resample_compare.py runs this next to OpenCV and Pillow
// on the same frames.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "korvex_adapters/apply/image.hpp"
#include "korvex_adapters/apply/resample.hpp"
#include "korvex_base/parallel.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_allocated_bytes{0};

}  // namespace

// Every allocation of the process is counted, so the passthrough can show
// that it takes no pixel memory. (GCC cannot see that these replacements pair
// up once they are inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace korvex_adapters::apply;

const char* const kResamplers[] = {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"};

// Smooth content with hashed noise, like a rendered scene; the comparison
// script builds the same bytes.
Tensor make_frame(std::uint32_t height, std::uint32_t width, std::uint32_t channels = 3) {
  std::vector<std::uint8_t> px(std::size_t{height} * width * channels);
  for (std::uint32_t i = 0; i < px.size(); ++i) {
    const std::uint32_t pixel = i / channels, y = pixel / width, x = pixel % width;
    const std::uint32_t noise = ((i * 2654435761u) >> 13) & 15;
    px[i] = static_cast<std::uint8_t>((x / 3 + y / 2 + (i % channels) * 40 + noise) & 0xFF);
  }
  return tensor_from_u8(std::move(px), {height, width, channels});
}

const Tensor& camera_frame() {
  static const Tensor frame = make_frame(480, 640);
  return frame;
}

const Tensor& game_frame() {
  static const Tensor frame = make_frame(210, 160);
  return frame;
}

const Tensor& gray_game_frame() {
  static const Tensor frame = make_frame(210, 160, 1);
  return frame;
}

struct FrameCase {
  const char* label;
  const Tensor& (*frame)();
  std::uint32_t th, tw;
};

const FrameCase kFrames[] = {
    {"480x640x3->224x224", camera_frame, 224, 224},
    {"210x160x3->84x84", game_frame, 84, 84},
    {"210x160x1->84x84", gray_game_frame, 84, 84},
};

// The resampler a model spec names.
korvex_adapters::spec::Resample kind(std::string_view name) { return *korvex_adapters::spec::resample_from_name(name); }

korvex_base::ParallelPool* pool_for(int threads) {
  static korvex_base::ParallelPool eight(7);  // seven workers and the caller
  return threads == 1 ? nullptr : &eight;
}

void BM_Resize(benchmark::State& state) {
  const char* name = kResamplers[state.range(0)];
  const bool cold = state.range(1) == 1;
  korvex_base::ParallelPool* pool = pool_for(static_cast<int>(state.range(2)));
  const FrameCase& fc = kFrames[state.range(3)];
  const Tensor& frame = fc.frame();
  const auto resampler = kind(name);
  for (auto _ : state) {
    if (cold) clear_weight_cache();
    auto out = resize_roi(frame, fc.th, fc.tw, false, resampler, 1.0, pool);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(fc.label) + " " + name + (cold ? " cold" : " warm") +
                 (pool ? " 8 threads" : " 1 thread"));
}
BENCHMARK(BM_Resize)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 0}, {1, 8}, {0, 1, 2}})
    ->ArgNames({"resampler", "cold", "threads", "frame"})
    ->Unit(benchmark::kMicrosecond);

korvex_adapters::ImagePlan full_plan() {
  korvex_adapters::ImagePlan plan;
  plan.source = korvex_adapters::NodePath().push_key("cam");
  plan.crop.kind = korvex_adapters::CropKind::Side;
  plan.crop.fraction = 0.8;
  plan.target = korvex_adapters::spec::Pair{224, 224};
  plan.resample = korvex_adapters::spec::Resample::BilinearAa;
  plan.dtype = korvex_spaces::DType::Float32;
  plan.normalize = korvex_adapters::spec::Range{0, 1};
  plan.layout = korvex_adapters::spec::ImageLayout::Chw;
  return plan;
}

void BM_FullPlan(benchmark::State& state) {
  const auto plan = full_plan();
  ObsMap obs;
  obs.emplace("cam", Value::tensor(camera_frame()));
  for (auto _ : state) {
    auto out = apply_image(plan, obs);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("zoom 0.8, bilinear_aa, f32 normalise, CHW");
}
BENCHMARK(BM_FullPlan)->Unit(benchmark::kMicrosecond);

void BM_Passthrough(benchmark::State& state) {
  korvex_adapters::ImagePlan plan;
  plan.source = korvex_adapters::NodePath().push_key("cam");
  plan.dtype = korvex_spaces::DType::Uint8;
  plan.resample = korvex_adapters::spec::Resample::Bilinear;
  ObsMap obs;
  obs.emplace("cam", Value::tensor(camera_frame()));
  const std::uint64_t calls0 = g_allocations.load(), bytes0 = g_allocated_bytes.load();
  for (auto _ : state) {
    auto out = apply_image(plan, obs);
    benchmark::DoNotOptimize(out);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] = static_cast<double>(g_allocations.load() - calls0) / iterations;
  state.counters["bytes_per_frame"] = static_cast<double>(g_allocated_bytes.load() - bytes0) / iterations;
  state.SetLabel("contiguous uint8 HWC, no step");
}
BENCHMARK(BM_Passthrough);

}  // namespace
