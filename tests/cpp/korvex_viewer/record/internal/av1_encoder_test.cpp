#include "korvex_viewer/record/internal/av1_encoder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvex_viewer/record/av1_config.hpp"

namespace korvex_viewer::record {
namespace {

// 640x480 goes to SVT-AV1, 48x32 (below its 64x64) to librav1e.
struct Size {
  std::uint32_t width, height;
};
const Size kSizes[] = {{640, 480}, {48, 32}};

Av1Settings settings(Size s) {
  Av1Settings out;
  out.width = s.width;
  out.height = s.height;
  out.fps = 30;
  out.quantizer = 51;
  return out;
}

void fill(I420Planes& planes, int t) {
  for (std::size_t i = 0; i < planes.y.size(); ++i) planes.y[i] = static_cast<std::uint8_t>(16 + (i * 7 + t * 5) % 200);
  std::memset(planes.u.data(), 100 + t, planes.u.size());
  std::memset(planes.v.data(), 150 - t, planes.v.size());
}

// Everything after the end of input, until the encoder says it is done.
int drain_all(Av1Encoder& encoder, bool& first_is_key) {
  int packets = 0;
  for (int polls = 0; polls < 100000; ++polls) {
    switch (encoder.receive()) {
      case Av1Encoder::Status::Packet:
        if (packets == 0) first_is_key = encoder.packet_is_key();
        EXPECT_FALSE(encoder.packet().empty());
        ++packets;
        break;
      case Av1Encoder::Status::NeedMoreData:
      case Av1Encoder::Status::Encoded:
        break;
      case Av1Encoder::Status::LimitReached:
        return packets;
      case Av1Encoder::Status::Failed:
        ADD_FAILURE() << encoder.status_text();
        return packets;
    }
  }
  ADD_FAILURE() << "no end after the flush";
  return packets;
}

TEST(Av1Encoder, EveryFrameComesOutAsOnePacketAfterAKeyFrameAndTheRecordIsAv1C) {
  for (const Size size : kSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    auto encoder = Av1Encoder::create(settings(size));
    ASSERT_TRUE(encoder) << to_string(encoder.error());
    I420Planes planes(size.width, size.height);
    for (int t = 0; t < 12; ++t) {
      fill(planes, t);
      ASSERT_TRUE(encoder->send(planes));
    }
    ASSERT_TRUE(encoder->flush());
    bool first_is_key = false;
    EXPECT_EQ(drain_all(*encoder, first_is_key), 12);
    EXPECT_TRUE(first_is_key);
    auto record = encoder->codec_config();
    ASSERT_TRUE(record) << to_string(record.error());
    // librav1e 0.5 gives the four bytes alone (the writer adds the OBU from
    // the first key frame); SVT-AV1's record carries it.
    ASSERT_GE(record->size(), 4u);
    EXPECT_EQ((*record)[0], 0x81);
    EXPECT_EQ((*record)[2] & 0x7F, 0x0C) << "8-bit 4:2:0";
    if (size.width >= 64) {
      ASSERT_GT(record->size(), 6u);
      EXPECT_EQ(((*record)[4] >> 3) & 0x0F, 1) << "OBU_SEQUENCE_HEADER";
    }
  }
}

// An encoder given no frame, or let go before its end of input, ends at once
// (SVT-AV1 alone would wait for ever in either case).
TEST(Av1Encoder, AnEncoderWithoutFramesOrUnflushedEndsAtOnce) {
  for (const Size size : kSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    {
      auto encoder = Av1Encoder::create(settings(size));
      ASSERT_TRUE(encoder);
      ASSERT_TRUE(encoder->flush());
      bool first_is_key = false;
      EXPECT_EQ(drain_all(*encoder, first_is_key), 0);
    }
    { ASSERT_TRUE(Av1Encoder::create(settings(size))); }
    {
      auto encoder = Av1Encoder::create(settings(size));
      ASSERT_TRUE(encoder);
      I420Planes planes(size.width, size.height);
      for (int t = 0; t < 3; ++t) ASSERT_TRUE(encoder->send(planes));
    }
  }
}

// Encoders made and ended on many threads at once, each made while others
// end: SVT-AV1 shares state between its encoders' set-up and tear-down (a
// double free in the process's heap when they overlapped), librav1e is
// checked the same way. Every encoder delivers its frames.
TEST(Av1Encoder, EncodersMadeAndEndedOnManyThreadsAtOnceAllWork) {
  for (const Size size : {Size{64, 64}, Size{48, 48}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    constexpr int kThreads = 64;
    std::atomic<int> failures{0};
    // The threads make their encoders one after another (as under Python's
    // lock) while the encoders made before end.
    std::mutex making;
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&failures, &making, size, k] {
        auto encoder = [&] {
          std::lock_guard lock(making);
          return Av1Encoder::create(settings(size));
        }();
        if (!encoder) {
          ++failures;
          return;
        }
        // 0 frames, 1 let go without an end of input, or 2 drained; then a
        // pause of up to 50 ms, so that encoders are made while others end.
        const int frames = k % 3;
        I420Planes planes(size.width, size.height);
        for (int t = 0; t < frames; ++t) {
          fill(planes, t);
          if (!encoder->send(planes)) ++failures;
        }
        if (frames == 2) {
          bool key = false;
          if (!encoder->flush() || drain_all(*encoder, key) != 2) ++failures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(k * 37 % 50));
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// A forked child makes and uses encoders of its own after the parent used
// both libraries, and one the parent made refuses it at once. The child runs
// under an alarm, so a hang ends it instead of the test.
TEST(Av1Encoder, AForkedChildEncodesWithItsOwnEncodersAndCannotUseTheParents) {
  auto created = Av1Encoder::create(settings(kSizes[0]));
  ASSERT_TRUE(created);
  std::optional<Av1Encoder> held;
  held.emplace(std::move(*created));
  I420Planes held_planes(kSizes[0].width, kSizes[0].height);
  ASSERT_TRUE(held->send(held_planes));
  for (const Size size : kSizes) {
    auto encoder = Av1Encoder::create(settings(size));
    ASSERT_TRUE(encoder);
    I420Planes planes(size.width, size.height);
    ASSERT_TRUE(encoder->send(planes));
    ASSERT_TRUE(encoder->flush());
    bool key = false;
    ASSERT_EQ(drain_all(*encoder, key), 1);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    int code = 0;
    for (const Size size : kSizes) {
      auto encoder = Av1Encoder::create(settings(size));
      if (!encoder) ::_exit(10);
      I420Planes planes(size.width, size.height);
      for (int t = 0; t < 4; ++t) {
        fill(planes, t);
        if (!encoder->send(planes)) ::_exit(11);
      }
      if (!encoder->flush()) ::_exit(12);
      int packets = 0;
      for (;;) {
        const auto status = encoder->receive();
        if (status == Av1Encoder::Status::Packet) ++packets;
        if (status == Av1Encoder::Status::LimitReached || status == Av1Encoder::Status::Failed) break;
      }
      if (packets != 4) code = 13;
    }
    auto refused = held->send(held_planes);
    if (refused || to_string(refused.error()).find("another process") == std::string::npos) code = 14;
    if (held->receive() != Av1Encoder::Status::Failed) code = 15;
    held.reset();  // the parent's encoder, let go in the child: no wait
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(held->flush());
  bool key = false;
  EXPECT_EQ(drain_all(*held, key), 1) << "the parent's encoder goes on after the fork";
}

// Children forked one after another right after a process makes its first
// encoder below 64 x 64, while its worker thread starts up and the library's
// process-wide state is set up with it. The process holds a few hundred
// megabytes, as an evaluation does, so that each fork takes a while. Each
// child, under an alarm, encodes with an encoder of its own. Returns how
// many children hung, or a code of 20 and more when something else failed.
int children_forked_as_the_first_encoder_starts() {
  constexpr int kChildren = 4;
  std::vector<std::uint8_t> held(std::size_t{256} << 20, 1);
  auto first = Av1Encoder::create(settings(kSizes[1]));
  if (!first) return 20;
  std::vector<pid_t> children;
  for (int k = 0; k < kChildren; ++k) {
    const pid_t child = ::fork();
    if (child < 0) return 21;
    if (child == 0) {
      ::alarm(10);
      auto encoder = Av1Encoder::create(settings(kSizes[1]));
      if (!encoder) ::_exit(10);
      I420Planes planes(kSizes[1].width, kSizes[1].height);
      if (!encoder->send(planes) || !encoder->flush()) ::_exit(11);
      for (;;) {
        const auto status = encoder->receive();
        if (status == Av1Encoder::Status::LimitReached) ::_exit(0);
        if (status == Av1Encoder::Status::Failed) ::_exit(12);
      }
    }
    children.push_back(child);
  }
  int hung = 0;
  int failed = 0;
  for (const pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 22;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  if (held[held.size() / 2] != 1) return 24;  // read, so that the memory stays held until here
  return failed ? 23 : hung;
}

// Each trial is a process of its own, forked from this one, which has made
// no encoder: the state such a child inherits is being set up for the first
// time. (Each test runs in a process of its own under ctest.)
TEST(Av1Encoder, AChildForkedAsTheFirstEncodersWorkerStartsEncodes) {
  constexpr int kTrials = 40;
  int hung = 0;
  int failed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      ::_exit(children_forked_as_the_first_encoder_starts());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "trial " << trial << " was ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code >= 20) ++failed;
    else hung += code;
  }
  EXPECT_EQ(hung, 0) << hung << " children of " << kTrials << " trials hung";
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace korvex_viewer::record
