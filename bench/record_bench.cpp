// The AV1 recorder's cost per frame: RGB to I420 conversion on the calling
// thread alone and spread over the data-parallel pool, RGBA to RGB packing,
// and whole recordings (convert, encode, write, finish) in frames per second
// at 224x224 and 640x480. Beside each recording, the same frames go through
// `ffmpeg -c:v librav1e` at its fastest speed (10) with the quantizer of the
// same quality, a key-frame interval of 150 and low latency (what the
// recorder asks of SVT-AV1, in librav1e's terms), timed from process start to
// exit (its figure includes ffmpeg's start-up and its own RGB to YUV
// conversion). bench/record_compare.py sets the recorder beside ffmpeg's
// SVT-AV1 as well, with picture quality and file sizes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "korvex_base/parallel.hpp"
#include "korvex_viewer/frame/rgb_from_hwc.hpp"
#include "korvex_viewer/record/rgb_to_i420.hpp"
#include "korvex_viewer/record/video_writer.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_viewer::record::I420Planes;
using korvex_viewer::record::VideoWriter;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFrames = 60;
constexpr std::uint8_t kQuality = 75;  // quantizer 63

// A camera-like scene: a slowly drifting gradient with a moving square and
// some fixed texture, so frames differ the way rendered episodes do.
Bytes scene(std::uint32_t w, std::uint32_t h, std::uint32_t channels, int t) {
  Bytes out(std::size_t{w} * h * channels);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const bool square = x - (t * 3) % w < w / 6 && y - (t * 2) % h < h / 6;
      const std::uint8_t tex = static_cast<std::uint8_t>((noise >> 24) & 15);
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * channels];
      p[0] = square ? 230 : static_cast<std::uint8_t>((x + t) * 255 / (w + kFrames) + tex);
      p[1] = square ? 40 : static_cast<std::uint8_t>(y * 255 / h / 2 + tex);
      p[2] = static_cast<std::uint8_t>(((x ^ y) + t) & 0x7F);
      for (std::uint32_t c = 3; c < channels; ++c) p[c] = 255;
    }
  return out;
}

std::vector<Bytes> scenes(std::uint32_t w, std::uint32_t h) {
  std::vector<Bytes> frames;
  for (int t = 0; t < kFrames; ++t) frames.push_back(scene(w, h, 3, t));
  return frames;
}

fs::path bench_dir() {
  fs::path dir = fs::temp_directory_path() / ("korvex_record_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_RgbToI420(benchmark::State& state, bool pooled) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const Bytes rgb = scene(w, h, 3, 0);
  I420Planes planes(w, h);
  korvex_base::ParallelPool serial(0);
  korvex_base::ParallelPool& pool = pooled ? korvex_base::ParallelPool::global() : serial;
  for (auto _ : state) {
    korvex_viewer::record::rgb_to_i420(rgb, w, h, planes, pool);
    benchmark::DoNotOptimize(planes.y.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgb.size()));
}
BENCHMARK_CAPTURE(BM_RgbToI420, calling_thread, false)->Args({224, 224})->Args({640, 480})->Args({1920, 1080});
BENCHMARK_CAPTURE(BM_RgbToI420, pool, true)->Args({224, 224})->Args({640, 480})->Args({1920, 1080});

void BM_RgbaToRgb(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const Bytes rgba = scene(w, h, 4, 0);
  Bytes rgb;
  for (auto _ : state) {
    korvex_viewer::frame::rgb_from_hwc_into(rgba, w, h, 4, rgb);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgba.size()));
}
BENCHMARK(BM_RgbaToRgb)->Args({224, 224})->Args({640, 480});

// One recording of kFrames frames per iteration; items/s is frames/s.
void BM_RecordAv1(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const std::vector<Bytes> frames = scenes(w, h);
  const fs::path dir = bench_dir();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto writer = VideoWriter::create(dir / "korvex.mp4", w, h, 30, kQuality);
    if (!writer) {
      state.SkipWithError(to_string(writer.error()).c_str());
      break;
    }
    for (const Bytes& f : frames) {
      if (auto pushed = writer->push(f, w, h, 3); !pushed) {
        state.SkipWithError(to_string(pushed.error()).c_str());
        return;
      }
    }
    if (auto stats = std::move(*writer).finish(); !stats) {
      state.SkipWithError(to_string(stats.error()).c_str());
      break;
    }
    bytes = fs::file_size(dir / "korvex.mp4");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordAv1)->Args({224, 224})->Args({640, 480})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string quoted_path(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The same frames through ffmpeg's librav1e wrapper; wall time of the whole
// ffmpeg run. Skipped when ffmpeg lacks librav1e.
void BM_FfmpegLibrav1e(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const fs::path dir = bench_dir();
  const fs::path raw = dir / "frames.rgb";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const Bytes& f : scenes(w, h)) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
  const int q = korvex_viewer::record::quantizer_for_quality(kQuality);
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(w) + "x" +
      std::to_string(h) + " -r 30 -i " + quoted_path(raw) + " -pix_fmt yuv420p -c:v librav1e -speed 10 -qp " +
      std::to_string(q) +
      " -rav1e-params key_frame_interval=150:min_key_frame_interval=0:low_latency=true " + quoted_path(dir / "ffmpeg.mp4");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg with librav1e failed (is ffmpeg installed with librav1e?)");
      break;
    }
    bytes = fs::file_size(dir / "ffmpeg.mp4");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_FfmpegLibrav1e)->Args({224, 224})->Args({640, 480})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
