// Writers made and ended on many threads at once, with each encoder library
// (SVT-AV1 from 64 x 64, librav1e below) and both in one process. SVT-AV1
// shares state between its encoders' set-up and tear-down (a double free, or
// a write into freed memory, when they overlapped), so the writers are
// arranged for one's start to meet another's end. A crash takes the test
// binary with it; every recording is read back by ffprobe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvex_viewer/record/recording_checks.hpp"
#include "korvex_viewer/record/threaded_video_writer.hpp"

namespace korvex_viewer::record {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

using WritersOnThreadsTest = testing::RecordingDirTest;

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

Bytes frame(Size size, int t) {
  Bytes out(static_cast<std::size_t>(size.width) * size.height * 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 11 * t);
  return out;
}

// What finish() gave one writer: its stats or its error.
struct Outcome {
  std::string error;
  Stats stats;
};

constexpr int kThreads = 32;
constexpr int kWritersPerThread = 3;

// 0, 1 or 3 frames, each count among the writers made first and the others.
int frames_of(int k, int j) {
  constexpr int kCounts[] = {0, 1, 3};
  return kCounts[(k / 2 + j) % 3];
}

std::string name_of(int k, int j) { return "m" + std::to_string(k) + "_" + std::to_string(j) + ".mp4"; }

struct Case {
  const char* name;
  Size even;  // the size of the writers of even threads
  Size odd;
};

// Each thread records three videos one after another. The even threads make
// their first writer before the others start and finish it as the odd ones
// make theirs; later writers are made and ended among the rest.
std::vector<Outcome> record_on_threads(const fs::path& folder, const Case& c) {
  std::vector<Outcome> outcomes(kThreads * kWritersPerThread);
  std::latch made(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      const Size size = k % 2 == 0 ? c.even : c.odd;
      const auto open = [&](int j) -> tl::expected<ThreadedVideoWriter, Error> {
        auto writer = ThreadedVideoWriter::create(folder / name_of(k, j), size.width, size.height, 30, 60);
        for (int t = 0; writer && t < frames_of(k, j); ++t) {
          if (auto pushed = writer->push(frame(size, t), size.width, size.height, 3); !pushed) {
            return tl::unexpected(pushed.error());
          }
        }
        return writer;
      };
      const auto finish = [&](int j, tl::expected<ThreadedVideoWriter, Error>& writer) {
        Outcome& out = outcomes[static_cast<std::size_t>(k * kWritersPerThread + j)];
        tl::expected<Stats, Error> stats =
            writer ? writer->finish() : tl::expected<Stats, Error>(tl::unexpected(writer.error()));
        if (stats) out.stats = *stats;
        else out.error = to_string(stats.error());
      };
      std::optional<tl::expected<ThreadedVideoWriter, Error>> first;
      if (k % 2 == 0) first.emplace(open(0));
      made.arrive_and_wait();
      if (!first) first.emplace(open(0));
      for (int j = 0; j < kWritersPerThread; ++j) {
        std::optional<tl::expected<ThreadedVideoWriter, Error>> later;
        auto& writer = j == 0 ? *first : later.emplace(open(j));
        // Up to 50 ms before the end, so that ends fall among others' starts.
        if (k % 2 == 1 || j > 0) std::this_thread::sleep_for(std::chrono::milliseconds((k * 37 + j * 17) % 50));
        finish(j, writer);
      }
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

TEST_F(WritersOnThreadsTest, WritersMadeAndEndedOnManyThreadsAtOnceAllCompleteTheirRecordings) {
  ASSERT_TRUE(testing::have_ffprobe());
  const Case cases[] = {
      {"svt-av1", {64, 64}, {64, 64}},
      {"librav1e", {32, 32}, {32, 32}},
      {"both", {96, 64}, {48, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const std::vector<Outcome> outcomes = record_on_threads(folder, c);

    struct Check {
      std::string name;
      int frames;
      int counted = -1;
    };
    std::vector<Check> checks;
    for (int k = 0; k < kThreads; ++k) {
      const Size size = k % 2 == 0 ? c.even : c.odd;
      for (int j = 0; j < kWritersPerThread; ++j) {
        SCOPED_TRACE(name_of(k, j));
        const Outcome& out = outcomes[static_cast<std::size_t>(k * kWritersPerThread + j)];
        if (frames_of(k, j) == 0) {
          EXPECT_EQ(out.error, "no frames were recorded");
          continue;
        }
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.stats, (Stats{static_cast<std::uint32_t>(frames_of(k, j)), size.width, size.height}));
        checks.push_back({name_of(k, j), frames_of(k, j)});
      }
    }
    // Every recording decodes whole (ffprobe on 4 threads).
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> probes;
    for (int p = 0; p < 4; ++p) {
      probes.emplace_back([&] {
        for (std::size_t i = next++; i < checks.size(); i = next++) {
          checks[i].counted = testing::ffprobe_frame_count(folder / checks[i].name);
        }
      });
    }
    for (auto& t : probes) t.join();
    std::set<std::string> recorded;
    for (const Check& check : checks) {
      EXPECT_EQ(check.counted, check.frames) << check.name;
      recorded.insert(check.name);
    }
    // Nothing else is left: no file for a writer without frames, no
    // unfinished file.
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(folder)) present.insert(entry.path().filename().string());
    EXPECT_EQ(present, recorded);
  }
}

}  // namespace
}  // namespace korvex_viewer::record
