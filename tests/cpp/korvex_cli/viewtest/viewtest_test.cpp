/*
 * Checks the view test's moving box, the frames it draws, and the whole run with its HTTP viewer.
 * The first tests call Box and make_frame directly and look at single pixels; the others start
 * run() on a real loopback port, one fetching from it while it runs and one with the port already
 * taken. What run() reports goes to a StringWriter, compared once the run has ended.
 */
#include "korvex_cli/viewtest/viewtest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "korvex_cli/run_support.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

// A socket listening on a loopback port, keeping it taken until closed.
struct TakenPort {
  // The port is left at zero, so the kernel picks a free one and getsockname tells which.
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

// The process's working directory moved to a temporary folder for one test.
struct InTempDir {
  InTempDir() : old(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }
  // The old directory is restored before `dir` is destroyed, so the temporary folder is no longer
  // the working directory when it is removed.
  ~InTempDir() { std::filesystem::current_path(old); }
  TempDir dir;
  std::filesystem::path old;
};

TEST(ViewtestBox, MovesThenBouncesOffTheRightEdgeClamped) {
  viewtest::Box box;
  box.advance();
  EXPECT_FLOAT_EQ(box.x, 22.3F);
  EXPECT_FLOAT_EQ(box.y, 21.7F);
  // One step of 2.3 would reach 193.3, past 192, which is the frame width of 240 less the box's
  // 48. The position is clamped to 192 and the speed changes sign.
  box.x = 191.0F;
  box.advance();
  EXPECT_FLOAT_EQ(box.x, 192.0F);
  EXPECT_FLOAT_EQ(box.vx, -2.3F);
}

TEST(ViewtestFrame, BandsAndABorderedBox) {
  std::vector<std::uint8_t> buffer(240 * 180 * 3);
  viewtest::Box box;
  // The position is cut to whole pixels and clamped to the frame: 10.7 becomes 10 and -3 becomes
  // 0. The box therefore covers columns 10 to 57 and rows 0 to 47, which the border checks below
  // rely on.
  box.x = 10.7F;
  box.y = -3.0F;
  viewtest::make_frame(0, box, buffer);
  auto px = [&](int x, int y) {
    // Pixels are stored row by row, three bytes each, 240 to a row.
    const std::uint8_t* p = &buffer[(static_cast<std::size_t>(y) * 240 + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(239, 179), (std::array<int, 3>{static_cast<int>((std::sin(6.0F) * 0.5F + 0.5F) * 255.0F),
                                               static_cast<int>((std::sin(8.0F) * 0.5F + 0.5F) * 255.0F),
                                               static_cast<int>((std::sin(16.0F) * 0.5F + 0.5F) * 255.0F)}));
  EXPECT_EQ(px(0, 0), (std::array<int, 3>{127, 243, 31}));
  EXPECT_EQ(px(10, 0), (std::array<int, 3>{10, 10, 10}));
  EXPECT_EQ(px(12, 2), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(px(57, 47), (std::array<int, 3>{10, 10, 10}));
  EXPECT_NE(px(58, 20)[0], 10);
}

TEST(Viewtest, ServesJpegFramesTheHudAndSelect) {
  // The kernel picks the port, and the block's end closes it again so that the viewer can bind it.
  std::uint16_t port = 0;
  {
    TakenPort free;
    port = free.port;
  }
  StringWriter err;
  tl::expected<void, Error> done;
  // run() blocks until its steps are done, so it needs a thread of its own. `done` and `err`
  // belong to that thread until join() and may be read only afterwards.
  std::thread runner([&] { done = viewtest::run({port, false, 50, 150, false}, err); });
  httplib::Client client("127.0.0.1", port);
  std::string frame;
  // Early requests can come before the server listens or a frame exists, so they are repeated,
  // with 10 ms between tries and at most 200 of them.
  for (int i = 0; i < 200 && frame.empty(); ++i) {
    if (auto res = client.Get("/frame"); res && res->status == 200) frame = res->body;
    if (frame.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto hud = client.Get("/hud.json");
  auto select = client.Get("/select?i=0");
  runner.join();
  ASSERT_TRUE(done) << to_string(done.error());
  ASSERT_GE(frame.size(), 3u);
  // These three bytes open a JPEG stream.
  EXPECT_EQ(frame.substr(0, 3), "\xFF\xD8\xFF");
  ASSERT_TRUE(hud);
  EXPECT_NE(hud->body.find("\"step\""), std::string::npos) << hud->body;
  EXPECT_NE(hud->body.find("\"running\""), std::string::npos) << hud->body;
  ASSERT_TRUE(select);
  EXPECT_EQ(select->body, R"({"ok":true})");
  const std::string p = std::to_string(port);
  EXPECT_EQ(err.text, "[viewtest] http viewer on http://localhost:" + p + "  (over SSH: ssh -L " + p + ":localhost:" +
                          p + " \u2026)\n[viewtest] done.\n");
}

TEST(Viewtest, WarningsAreReportedWithWhereTheirFileWent) {
  // The warnings file is written to the working directory, so the test moves into a temporary one
  // first.
  InTempDir cwd;
  TakenPort taken;
  StringWriter err;
  // A port that cannot be bound is only a warning: the run still succeeds and ends with its usual
  // last line.
  ASSERT_TRUE(viewtest::run({taken.port, false, 30, 0, true}, err));
  const auto file = std::filesystem::absolute("viewtest.warnings");
  std::string warning = read_text(file);
  EXPECT_TRUE(warning.starts_with("HTTP backend failed to bind port " + std::to_string(taken.port))) << warning;
  EXPECT_TRUE(err.text.starts_with("[viewtest] WARNING: " + warning)) << err.text;
  EXPECT_NE(err.text.find("[viewtest] warnings also written to " + file.string() + "\n"), std::string::npos);
  EXPECT_TRUE(err.text.ends_with("[viewtest] done.\n"));
}

}  // namespace
