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

#include <sys/wait.h>
#include <unistd.h>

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

// Children forked while a recording of the parent starts up (its frames just
// queued; frames on both sides of 64 x 64) each record videos of their own
// with both encoders. A child that hangs is ended by its alarm.
TEST_F(WritersOnThreadsTest, ChildrenForkedWhileTheParentsFirstRecordingStartsRecordTheirOwn) {
  ASSERT_TRUE(testing::have_ffprobe());
  constexpr Size kSizes[] = {{64, 48}, {64, 64}};
  constexpr int kChildren = 3;
  for (const Size held_size : kSizes) {
    const std::string held_name = "parent_" + std::to_string(held_size.height) + ".mp4";
    SCOPED_TRACE(held_name);
    const auto child_name = [&](int child, Size size) {
      return "child" + std::to_string(child) + "_of_" + std::to_string(held_size.height) + "_" +
             std::to_string(size.height) + ".mp4";
    };
    auto held = ThreadedVideoWriter::create(dir_ / held_name, held_size.width, held_size.height, 30, 60);
    ASSERT_TRUE(held);
    for (int t = 0; t < 2; ++t) ASSERT_TRUE(held->push(frame(held_size, t), held_size.width, held_size.height, 3));
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(30);
        int code = 0;
        for (const Size size : kSizes) {
          auto writer = ThreadedVideoWriter::create(dir_ / child_name(child, size), size.width, size.height, 30, 60);
          if (!writer) ::_exit(10);
          for (int t = 0; t < 2; ++t) {
            if (!writer->push(frame(size, t), size.width, size.height, 3)) ::_exit(11);
          }
          auto stats = writer->finish();
          if (!stats || *stats != Stats{2, size.width, size.height}) code = 12;
        }
        ::_exit(code);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status)) << "a child was ended by signal " << WTERMSIG(status);
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
    }
    auto stats = held->finish();
    ASSERT_TRUE(stats) << to_string(stats.error());
    EXPECT_EQ(*stats, (Stats{2, held_size.width, held_size.height}));
    EXPECT_EQ(testing::ffprobe_frame_count(dir_ / held_name), 2);
    for (int child = 0; child < kChildren; ++child) {
      for (const Size size : kSizes) {
        EXPECT_EQ(testing::ffprobe_frame_count(dir_ / child_name(child, size)), 2) << child_name(child, size);
      }
    }
  }
}

}  // namespace
}  // namespace korvex_viewer::record
