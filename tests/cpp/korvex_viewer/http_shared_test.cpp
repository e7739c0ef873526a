/*
 * Checks the state that the viewer's HTTP side shares between threads: its values right after
 * creation, and that lock_sources_and_hud returns with both mutexes held.
 */
#include "korvex_viewer/http_shared.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvex_viewer {
namespace {

TEST(HttpShared, AFreshStateHasTheInitialHudAndNoRequests) {
  const auto shared = HttpShared::create(true);
  EXPECT_EQ(shared->mime, "image/png");
  EXPECT_EQ(HttpShared::create(false)->mime, "image/jpeg");
  EXPECT_TRUE(shared->frame.empty());
  EXPECT_TRUE(shared->sources.empty());
  EXPECT_EQ(shared->selected.load(), 0u);
  EXPECT_FALSE(shared->quit.load());
  EXPECT_FALSE(shared->skip.load());
  const Hud& hud = shared->hud;
  EXPECT_EQ(hud.seed, -1);
  EXPECT_EQ(hud, Hud{});
  EXPECT_EQ(hud.step, 0);
  EXPECT_EQ(hud.outcome, "");
  EXPECT_EQ(hud.width, 0u);
  EXPECT_EQ(hud.chunk_len, 0);
}

TEST(HttpShared, TheSourcesAndHudLockHoldsBoth) {
  const auto shared = HttpShared::create(true);
  auto [sources, hud] = shared->lock_sources_and_hud();
  EXPECT_TRUE(sources.owns_lock());
  EXPECT_TRUE(hud.owns_lock());
  // Starts as true so that the test fails unless the thread really ran and got neither lock.
  bool other_got_either = true;
  // A second thread has to try, because try_lock on a std::mutex the calling thread already holds
  // is undefined. Whatever it does get is released before it ends.
  std::thread other([&] {
    const bool got_sources = shared->sources_mu.try_lock();
    const bool got_hud = shared->hud_mu.try_lock();
    if (got_sources) shared->sources_mu.unlock();
    if (got_hud) shared->hud_mu.unlock();
    other_got_either = got_sources || got_hud;
  });
  other.join();
  EXPECT_FALSE(other_got_either);
}

}  // namespace
}  // namespace korvex_viewer
