/*
 * Checks which environment values switch profiling on, and how phase timings are gathered and
 * turned into log records. A collector adds up count, time and bytes under each phase name; a
 * guard from start() measures one phase and records it on finish() or, failing that, on
 * destruction. The summary goes out once, as one record per phase, either through
 * log_summary_once() or when the last shared handle is dropped. Tests that read records set up a
 * Capture before the report, since that is where they look for it.
 */
#include "korvex_base/profile.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex_base/log.hpp"
#include "support/test_support.hpp"

namespace korvex_base {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;
namespace log = korvex_base::log;

using korvex_test::ScopedEnv;

TEST(ProfileSwitch, AcceptsOnlyExactTrueValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // Spellings count in all lower or all upper case, so "on" and "ON" pass but "On" does not, and
  // surrounding spaces are not trimmed. The nullptr row stands for an unset variable.
  const Case cases[] = {
      {"1", true},     {"on", true},     {"ON", true},     {"yes", true},   {"YES", true},  {"true", true},
      {"TRUE", true},  {"True", false},  {"1 ", false},    {" 1", false},   {"y", false},   {"0", false},
      {"On", false},   {"", false},      {"dev", false},   {"false", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_flag_value(c.value), c.on) << (c.value ? c.value : "(unset)");
    ScopedEnv env("KORVEX_PROFILE", c.value);
    // Either variable can switch profiling on, so a value left in the surrounding environment
    // would hide the result for c.value.
    ScopedEnv phases("KORVEX_PROFILE_PHASES", nullptr);
    EXPECT_EQ(env_flag("KORVEX_PROFILE"), c.on) << (c.value ? c.value : "(unset)");
    // Without a second argument, create() takes its on or off state from the environment.
    EXPECT_EQ(ProfileCollector::create("env_server")->enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(ProfileSwitch, EitherVariableSwitchesProfilingOn) {
  {
    ScopedEnv phases("KORVEX_PROFILE_PHASES", "yes");
    ScopedEnv profile("KORVEX_PROFILE", nullptr);
    EXPECT_TRUE(profiling_enabled_from_env());
  }
  {
    // A profile name meant for the command-line client is not a switch.
    ScopedEnv phases("KORVEX_PROFILE_PHASES", nullptr);
    ScopedEnv profile("KORVEX_PROFILE", "staging");
    EXPECT_FALSE(profiling_enabled_from_env());
  }
  {
    // A "no" in one variable does not overrule an "on" in the other.
    ScopedEnv phases("KORVEX_PROFILE_PHASES", "no");
    ScopedEnv profile("KORVEX_PROFILE", "on");
    EXPECT_TRUE(profiling_enabled_from_env());
  }
}

TEST(ProfileCollector, SummarisesEachPhaseWithItsStatistics) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_server", true);
  c->record("server.step.total", 1ms, 10);
  // A record of zero bytes still counts towards the average: 30 bytes over 3 records is 10.0, just
  // as 6 ms over 3 is 2.0.
  c->record("server.step.total", 2ms, 0);
  c->record("server.step.total", 3ms, 20);
  c->log_summary_once();
  auto r = cap.with_message("profiling summary");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "_korvex::telemetry");
  EXPECT_EQ(r[0].level, log::Level::Info);
  // ElementsAre fixes the order of the fields as well as their text, so reordering them in the
  // summary fails here.
  EXPECT_THAT(r[0].fields, ElementsAre(Pair("process_role", "env_server"), Pair("phase", "server.step.total"),
                                       Pair("count", "3"), Pair("total_ms", "6.0"), Pair("avg_ms", "2.0"),
                                       Pair("min_ms", "1.0"), Pair("max_ms", "3.0"), Pair("total_bytes", "30"),
                                       Pair("avg_bytes", "10.0")));
}

TEST(ProfileCollector, PrintsFractionalMillisecondsInFull) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("model_worker", true);
  c->record("model.serve.total", 1500us, 1);
  // 2,000,000,123 ns is 2000.000123 ms, which shows that no digits are rounded away; the byte
  // average is (1 + 2) / 2 = 1.5.
  c->record("model.serve.total", std::chrono::nanoseconds(2'000'000'123), 2);
  c->log_summary_once();
  auto r = cap.with_message("profiling summary");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].field("min_ms"), "1.5");
  EXPECT_EQ(*r[0].field("max_ms"), "2000.000123");
  EXPECT_EQ(*r[0].field("avg_bytes"), "1.5");
}

TEST(ProfileCollector, ReportsPhasesInByteOrderOfTheirNames) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_client", true);
  // Upper-case letters come before lower-case ones in byte order, so "client.Step" leads although
  // it is recorded last.
  for (const char* phase : {"server.step.total", "client.step.rpc", "client.connect", "client.Step"}) {
    c->record(phase, 1ms, 0);
  }
  c->log_summary_once();
  std::vector<std::string> phases;
  for (const auto& r : cap.with_message("profiling summary")) phases.push_back(*r.field("phase"));
  EXPECT_THAT(phases, ElementsAre("client.Step", "client.connect", "client.step.rpc", "server.step.total"));
}

TEST(ProfileCollector, ReportsOnlyOnceWhetherClosedOrDropped) {
  log::testing::Capture cap("trace");
  {
    auto c = ProfileCollector::create("env_server", true);
    c->record("a", 1ms, 0);
    c->record("b", 1ms, 0);
    c->log_summary_once();
    EXPECT_TRUE(c->reported());
    // Recording after the report does not open a second one: the two records expected below are
    // "a" and "b".
    c->record("c", 1ms, 0);
    c->log_summary_once();
  }  // dropped after its report: nothing more
  EXPECT_EQ(cap.with_message("profiling summary").size(), 2u);
  cap.clear();
  {
    auto c = ProfileCollector::create("env_server", true);
    c->record("a", 1ms, 0);
  }  // dropped without a report: reports now
  EXPECT_EQ(cap.with_message("profiling summary").size(), 1u);
  // The statistics stay after a report.
  auto c = ProfileCollector::create("env_server", true);
  c->record("a", 1ms, 0);
  c->log_summary_once();
  EXPECT_EQ(c->phases().at("a").count, 1u);
}

TEST(ProfileCollector, EmptyCollectorEmitsNothing) {
  log::testing::Capture cap("trace");
  {
    auto c = ProfileCollector::create("env_server", true);
    c->log_summary_once();
    // The report counts as done even though there was no phase to write.
    EXPECT_TRUE(c->reported());
  }
  EXPECT_TRUE(cap.records().empty());
}

TEST(ProfileCollector, DisabledCollectorRecordsAndReportsNothing) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_server", false);
  c->record("a", 1ms, 5);
  { auto g = c->start("b"); }
  c->log_summary_once();
  // Unlike an enabled collector with no phases, a disabled one does not become reported.
  EXPECT_FALSE(c->reported());
  EXPECT_TRUE(c->phases().empty());
  EXPECT_TRUE(cap.records().empty());
  // A guard on a disabled collector still measures.
  auto g = c->start("c");
  std::this_thread::sleep_for(2ms);
  EXPECT_GE(g.finish(), 2ms);
  EXPECT_EQ(c.use_count(), 1);  // guards on a disabled collector take no reference
}

TEST(ProfileCollector, FilteredSummaryStillCountsAsReported) {
  log::testing::Capture outer("trace");
  auto c = ProfileCollector::create("env_server", true);
  c->record("a", 1ms, 0);
  {
    // Limits the telemetry target to warnings, which filters out the Info summary while other
    // targets stay at trace.
    log::testing::Capture quiet("_korvex::telemetry=warn,trace");
    c->log_summary_once();
    EXPECT_TRUE(quiet.records().empty());
  }
  log::testing::Capture cap("trace");
  c->log_summary_once();
  // Drops the last handle while the capture accepts everything, so a second report on destruction
  // would show up too.
  c.reset();
  EXPECT_TRUE(cap.records().empty());
}

TEST(ProfileCollector, ConcurrentReportersProduceOneReport) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_server", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([c] {
      for (int i = 0; i < 1000; ++i) c->record("server.step.total", 1us, 2);
    });
  }
  for (auto& t : threads) t.join();
  // The joined threads must leave the vector before it is filled again, or the next loop would
  // join them twice and throw.
  threads.clear();
  for (int t = 0; t < 8; ++t) threads.emplace_back([c] { c->log_summary_once(); });
  for (auto& t : threads) t.join();
  auto r = cap.with_message("profiling summary");
  ASSERT_EQ(r.size(), 1u);
  // 8 threads times 1000 records is 8000, at 2 bytes each 16000, so no update was lost.
  EXPECT_EQ(*r[0].field("count"), "8000");
  EXPECT_EQ(*r[0].field("total_bytes"), "16000");
}

TEST(PhaseGuard, UnfinishedGuardRecordsOnReleaseWithItsBytes) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_server", true);
  { auto g = c->start("server.reset.total"); }
  {
    auto g = c->start("server.step.encode_obs");
    g.set_bytes(64);
  }
  auto phases = c->phases();
  EXPECT_EQ(phases.at("server.reset.total").count, 1u);
  // A guard that is given no bytes adds 0 to the total but still counts as one record.
  EXPECT_EQ(phases.at("server.reset.total").total_bytes, 0u);
  EXPECT_EQ(phases.at("server.step.encode_obs").total_bytes, 64u);
}

TEST(PhaseGuard, FinishedGuardRecordsOnceAndReturnsItsDuration) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_server", true);
  std::chrono::nanoseconds took{};
  {
    auto g = c->start("server.step.python_call");
    std::this_thread::sleep_for(2ms);
    took = g.finish(100);
    // The first finish() settles both duration and bytes: this call returns the same time and its
    // 7 bytes are dropped, so the total stays 100. Moving and destroying the finished guard adds
    // no record either.
    EXPECT_EQ(g.finish(7), took);
    PhaseGuard moved(std::move(g));
  }
  const PhaseSummary s = c->phases().at("server.step.python_call");
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.total_bytes, 100u);
  EXPECT_EQ(s.total, took);
  EXPECT_GE(took, 2ms);
}

TEST(PhaseGuard, KeepsItsCollectorAlive) {
  log::testing::Capture cap("trace");
  auto c = ProfileCollector::create("env_server", true);
  auto g = c->start("client.connect");
  c.reset();
  // The guard now holds the last reference, so dropping c has not set off the report.
  EXPECT_TRUE(cap.records().empty());
  // Finishing records the phase but keeps the reference; the report waits until the guard that g
  // is moved into is destroyed.
  g.finish(0);
  { PhaseGuard last(std::move(g)); }  // the last holder goes: the collector reports
  auto r = cap.with_message("profiling summary");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].field("phase"), "client.connect");
}

TEST(InitTracing, AnnouncesProfilingOnEveryCallWhileSwitchedOn) {
  log::testing::Capture cap("trace");
  {
    ScopedEnv phases("KORVEX_PROFILE_PHASES", nullptr);
    ScopedEnv profile("KORVEX_PROFILE", "1");
    init_tracing("env_server");
    init_tracing("model_client");
  }
  {
    ScopedEnv phases("KORVEX_PROFILE_PHASES", nullptr);
    ScopedEnv profile("KORVEX_PROFILE", nullptr);
    init_tracing("env_client");
  }
  EXPECT_TRUE(log::logging_installed());
  auto r = cap.with_message("Korvex profiling enabled");
  // The two calls made while switched on each log their own role, and the third, with both
  // variables unset, logs nothing.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, "_korvex::telemetry");
  EXPECT_EQ(*r[0].field("process_role"), "env_server");
  EXPECT_EQ(*r[1].field("process_role"), "model_client");
}

}  // namespace
}  // namespace korvex_base
