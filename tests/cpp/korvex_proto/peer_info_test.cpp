/*
 * Checks the record a peer sends to describe itself: values detected for this build, with an
 * optional override laid on top. An override can be applied to one record directly, or installed
 * for the whole process so that records built later pick it up. Non-empty texts replace, a
 * non-empty framework map replaces whole, and extra entries merge key by key. The installed
 * override is shared state, so tests that set it use the fixture that resets it.
 */
#include "korvex_proto/peer_info.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvex_proto::PeerInfoOverride;

// Copies into an ordered map, so the result can be compared directly with the expected std::map
// values.
std::map<std::string, std::string> as_map(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

// The edition is the base and the cohort joined by a hyphen: 2026.06 and 0.1.0-rc.10 give
// 2026.06-0.1.0-rc.10. A version change therefore touches several of these entries together.
const std::map<std::string, std::string> kDefaultExtra = {
    {"korvex.workflow.base", "2026.06"},
    {"korvex.workflow.edition", "2026.06-0.1.0-rc.10"},
    {"korvex.build.cohort", "0.1.0-rc.10"},
    {"korvex.build.source", "release"},
};

// The override is process-wide; every test leaves behind one that changes
// nothing, so other tests see the detected record.
class PeerInfoOverrideTest : public ::testing::Test {
 protected:
  // Runs even when a test body stops early at a fatal assertion.
  void TearDown() override { korvex_proto::set_peer_info_override(PeerInfoOverride{}); }
};

// Both version texts are present but empty by default. The architecture is checked only on the two
// listed processors; elsewhere the test passes without looking at it.
TEST(PeerInfo, DetectedRecordDescribesThisBuild) {
  auto info = korvex_proto::default_peer_info("korvex-env");
  EXPECT_EQ(info.component(), "korvex-env");
  EXPECT_EQ(info.package_version(), "0.1.0-rc.10");
  EXPECT_EQ(info.language(), "c++");
  EXPECT_EQ(info.language_version(), "");
  EXPECT_EQ(info.os(), "linux");
  EXPECT_EQ(info.os_version(), "");
#if defined(__x86_64__)
  EXPECT_EQ(info.arch(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.arch(), "aarch64");
#endif
  EXPECT_TRUE(info.framework_versions().empty());
  EXPECT_EQ(as_map(info.extra()), kDefaultExtra);
}

TEST(PeerInfo, ComponentIsCopiedFromTheCaller) {
  EXPECT_EQ(korvex_proto::default_peer_info("korvex-model").component(), "korvex-model");
  EXPECT_EQ(korvex_proto::default_peer_info("").component(), "");
}

// An empty text in the override means keep the detected value, so an override cannot blank a
// field. Here os and package_version stay as detected.
TEST(PeerInfo, OverrideReplacesOnlyNonEmptyTexts) {
  auto info = korvex_proto::default_peer_info("korvex-env");
  PeerInfoOverride o;
  o.arch = "riscv64";
  o.language = "python";
  o.language_version = "3.12.1";
  korvex_proto::apply_peer_info_override(info, o);
  EXPECT_EQ(info.os(), "linux");
  EXPECT_EQ(info.arch(), "riscv64");
  EXPECT_EQ(info.language(), "python");
  EXPECT_EQ(info.language_version(), "3.12.1");
  EXPECT_EQ(info.package_version(), "0.1.0-rc.10");
  EXPECT_EQ(info.component(), "korvex-env");
}

// The first override has an empty map and leaves the detected entry alone. The second is not
// empty, so the detected entry disappears instead of being merged.
TEST(PeerInfo, OverrideFrameworkMapReplacesWholeWhenNonEmpty) {
  auto info = korvex_proto::default_peer_info("korvex-env");
  (*info.mutable_framework_versions())["detected"] = "1";
  PeerInfoOverride keep;
  korvex_proto::apply_peer_info_override(info, keep);
  EXPECT_EQ(as_map(info.framework_versions()), (std::map<std::string, std::string>{{"detected", "1"}}));
  PeerInfoOverride replace;
  replace.framework_versions = {{"numpy", "2.1.0"}, {"gymnasium", "1.2.2"}};
  korvex_proto::apply_peer_info_override(info, replace);
  EXPECT_EQ(as_map(info.framework_versions()), replace.framework_versions);
}

// Of the four default entries one is overwritten and one new key is added, which gives five.
TEST(PeerInfo, OverrideExtraMergesIntoDefaults) {
  auto info = korvex_proto::default_peer_info("korvex-env");
  PeerInfoOverride o;
  o.extra = {{"korvex.build.source", "editable"}, {"host.name", "trainer"}};
  korvex_proto::apply_peer_info_override(info, o);
  auto expected = kDefaultExtra;
  expected["korvex.build.source"] = "editable";
  expected["host.name"] = "trainer";
  EXPECT_EQ(info.extra().size(), 5u);
  EXPECT_EQ(as_map(info.extra()), expected);
}

TEST_F(PeerInfoOverrideTest, InstalledOverrideReachesEveryLaterRecord) {
  auto before = korvex_proto::peer_info("korvex-env");
  PeerInfoOverride o;
  o.os_version = "6.1";
  o.extra = {{"k", "v"}};
  korvex_proto::set_peer_info_override(o);
  auto after = korvex_proto::peer_info("korvex-model");
  EXPECT_EQ(after.component(), "korvex-model");
  EXPECT_EQ(after.os_version(), "6.1");
  EXPECT_EQ(after.extra().at("k"), "v");
  EXPECT_EQ(before.os_version(), "");  // records built earlier keep what they had
  EXPECT_EQ(before.extra().count("k"), 0u);
}

// The second override leaves language and os empty, and they return to the detected values rather
// than to those of the first. Installing therefore replaces the stored override and does not merge
// into it.
TEST_F(PeerInfoOverrideTest, SecondOverrideReplacesTheFirstWhole) {
  PeerInfoOverride first;
  first.language = "python";
  first.os = "plan9";
  first.extra = {{"first.only", "1"}};
  korvex_proto::set_peer_info_override(first);
  PeerInfoOverride second;
  second.arch = "sparc";
  korvex_proto::set_peer_info_override(second);
  auto info = korvex_proto::peer_info("korvex-env");
  EXPECT_EQ(info.arch(), "sparc");
  EXPECT_EQ(info.language(), "c++");
  EXPECT_EQ(info.os(), "linux");
  EXPECT_EQ(info.extra().count("first.only"), 0u);
  EXPECT_EQ(as_map(info.extra()), kDefaultExtra);
}

// Each override uses one letter throughout, so a record mixing a and b shows that a reader caught
// an update halfway.
TEST_F(PeerInfoOverrideTest, ReadersNeverSeeAHalfAppliedOverride) {
  PeerInfoOverride a;
  a.language = "a-lang";
  a.arch = "a-arch";
  a.extra = {{"who", "a"}};
  PeerInfoOverride b;
  b.language = "b-lang";
  b.arch = "b-arch";
  b.extra = {{"who", "b"}};
  // Must be installed before the readers start, because they look up the key who with at(), which
  // requires the key to exist.
  korvex_proto::set_peer_info_override(a);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto info = korvex_proto::peer_info("korvex-env");
        std::string who = info.extra().at("who");
        // The extra entry names the override the record came from, and both texts must match it:
        // who equal to a requires a-lang and a-arch.
        if (info.language() != who + "-lang" || info.arch() != who + "-arch") torn.fetch_add(1);
      }
    });
  }
  // Even steps install b and odd steps a, so every step changes the values while the readers run.
  for (int i = 0; i < 2000; ++i) korvex_proto::set_peer_info_override(i % 2 ? a : b);
  stop = true;
  // Joining before the count is read ensures that no reader can still add to it.
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
