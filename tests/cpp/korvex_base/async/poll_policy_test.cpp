/*
 * Pins down the arithmetic and the limits by which waits choose between polling and sleeping. Most
 * of the functions tested are pure, taking the previous value and returning the next, so the tests
 * feed in chosen durations and need no clock. Two parts do keep state between calls: the unknown
 * names already warned of, and the count of polling places taken.
 */
#include "korvex_base/async/poll_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "korvex_base/log.hpp"

namespace {

using namespace std::chrono_literals;
using korvex_base::async::PollPolicy;
using Duration = PollPolicy::Clock::duration;

TEST(PollPolicyTest, PauseDoublesWhileMissesComeCloseTogetherUpToTheLongest) {
  struct Case {
    Duration previous;
    Duration since_last_miss;
    Duration expected;
  };
  // The window grows with the previous pause. After 250us it is 20 ms + 4 * 250us = 21 ms, so a
  // miss at exactly 21 ms is already outside. After 1000ms it is 4.02 s, so a gap of 1 s still
  // counts as close and the pause stays at its cap. After 64ms it is 276 ms, so 10 s starts over
  // at 250us.
  const std::vector<Case> cases{
      {250us, 1ms, 500us},                          // close together: doubled
      {250us, PollPolicy::kSettle + 999us, 500us},  // just inside the settle window (20 ms + 4 pauses)
      {250us, PollPolicy::kSettle + 1ms, 250us},    // outside it: back to the shortest
      {800ms, 1ms, 1000ms},                         // capped at the longest
      {1000ms, 1s, 1000ms},
      {64ms, 10s, 250us},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollPolicy::next_pause(c.previous, c.since_last_miss), c.expected)
        << "previous " << c.previous.count() << " since " << c.since_last_miss.count();
  }
}

TEST(PollPolicyTest, OnlyWaitsThatFollowCloselyPollAndOnlyAfterASteadyRunIsAMissLone) {
  EXPECT_TRUE(PollPolicy::follows_closely(0us));
  // The gap itself still counts as close; one microsecond more does not.
  EXPECT_TRUE(PollPolicy::follows_closely(PollPolicy::kLoopGap));
  EXPECT_FALSE(PollPolicy::follows_closely(PollPolicy::kLoopGap + 1us));
  EXPECT_FALSE(PollPolicy::lone_miss(PollPolicy::kSteadyHits - 1));
  EXPECT_TRUE(PollPolicy::lone_miss(PollPolicy::kSteadyHits));
}

TEST(PollPolicyTest, TheTypicalWaitFollowsTheRecentWaitsAndOnlyShortOnesPoll) {
  // The new value is the old one moved an eighth of the way to the latest wait: 0 + 800 / 8 = 100,
  // and 800 - 800 / 8 = 700.
  EXPECT_EQ(PollPolicy::next_typical(0us, 800us), 100us) << "a new wait counts an eighth";
  EXPECT_EQ(PollPolicy::next_typical(800us, 0us), 700us) << "also when it is shorter";
  Duration typical{};
  int waits = 0;
  // Waits of 1 ms raise the average from 0 to 125us, then about 234us, and to about 607us after
  // seven. Polling must survive the first step and stop by the seventh, which leaves the cutoff
  // some room without fixing its exact value.
  while (PollPolicy::short_waits(typical)) {
    typical = PollPolicy::next_typical(typical, 1ms);
    ASSERT_LT(++waits, 8) << "millisecond waits keep polling";
  }
  EXPECT_GE(waits, 2) << "one long wait among short ones does not stop polling";
  // Each step keeps 7/8 of the distance to 20us, so after 32 steps little more than 1% of it is
  // left.
  for (int i = 0; i < 32; ++i) typical = PollPolicy::next_typical(typical, 20us);
  EXPECT_TRUE(PollPolicy::short_waits(typical)) << "short waits bring polling back";
}

TEST(PollPolicyTest, PollerRestAndStandInRetryLengthenUpToTheirLongest) {
  EXPECT_EQ(PollPolicy::next_rest(PollPolicy::kTakeOver, true), 2000us);
  EXPECT_EQ(PollPolicy::next_rest(48000us, true), PollPolicy::kLongestRest);
  // The flag decides: with true the rest lengthens from its previous value, with false that value
  // is ignored.
  EXPECT_EQ(PollPolicy::next_rest(32000us, false), PollPolicy::kTakeOver) << "a new stand-in starts over";
  EXPECT_EQ(PollPolicy::next_retry(PollPolicy::kFirstRetry), 40ms);
  EXPECT_EQ(PollPolicy::next_retry(640ms), PollPolicy::kLongestRetry);
  EXPECT_EQ(PollPolicy::next_retry(PollPolicy::kLongestRetry), PollPolicy::kLongestRetry);
}

TEST(PollPolicyTest, SwitchesOffTheKindsItsListNames) {
  using Kind = PollPolicy::Kind;
  // Builds the expected mask by or-ing the kinds together, as each kind is a bit flag.
  auto bits = [](std::initializer_list<Kind> kinds) {
    unsigned out = 0;
    for (Kind k : kinds) out |= static_cast<unsigned>(k);
    return out;
  };
  struct Case {
    const char* text;
    unsigned expected;
  };
  // Spaces around a comma are ignored, case matters, and an unknown name does not spoil the known
  // ones beside it. No text at all switches nothing off.
  const std::vector<Case> cases{
      {nullptr, 0},
      {"", 0},
      {"wait", bits({Kind::wait})},
      {"pool, run ,stand-in", bits({Kind::pool, Kind::run, Kind::stand_in})},
      {"turn,pace,unknown", bits({Kind::turn})},
      {"all", ~0u},
      {"Wait", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollPolicy::parse_off(c.text), c.expected) << (c.text ? c.text : "(unset)");
  }
}

TEST(PollPolicyTest, ReadingTheSwitchesWarnsOnceForEachNameThatIsNoKind) {
  namespace log = korvex_base::log;
  using Kind = PollPolicy::Kind;
  log::testing::Capture capture("warn");
  struct Case {
    const char* text;
    unsigned expected;
    std::vector<std::string> unknown;  // the names warned of, quoted
  };
  // The unknown names differ from row to row because a name is warned of only once. Empty entries
  // between or after commas are skipped without a warning.
  const std::vector<Case> cases{
      {"turn wait", 0, {R"("turn wait")"}},  // a space is no separator
      {"Turn", 0, {R"("Turn")"}},
      {"bogus, turn", static_cast<unsigned>(Kind::turn), {R"("bogus")"}},
      {"wait,,pool,", static_cast<unsigned>(Kind::wait) | static_cast<unsigned>(Kind::pool), {}},
      {"all", ~0u, {}},
  };
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(PollPolicy::read_off(c.text), c.expected) << c.text;
    const auto records = capture.records();
    // Has to stop the test on a mismatch, since the loop below indexes c.unknown by the number of
    // records.
    ASSERT_EQ(records.size(), c.unknown.size()) << c.text;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, log::Level::Warn);
      EXPECT_EQ(records[i].message,
                "KORVEX_POLL_OFF names " + c.unknown[i] +
                    ", which is no kind of polling; it is ignored (the kinds: wait, pool, run, stand-in, turn, or "
                    "all; several separated by commas, as in \"turn,wait\")");
    }
  }
  // The same unknown name again: no second warning.
  capture.clear();
  // Relies on the table above having used "Turn" already. The name still switches nothing off.
  EXPECT_EQ(PollPolicy::read_off("Turn"), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(PollPolicyTest, PollingPlacesAreOnePerMinCpusProcessors) {
  // Whole-number division: with fewer usable processors than kMinCpus there are no places, and the
  // first take must fail.
  const unsigned places = PollPolicy::usable_cpus() / PollPolicy::kMinCpus;
  // The loop tries at most one place more than expected, so a missing limit shows up as a wrong
  // count instead of an endless loop.
  unsigned taken = 0;
  while (taken <= places && PollPolicy::take_slot()) ++taken;
  EXPECT_EQ(taken, places);
  // The count of places is shared through static functions, so each one taken must be returned.
  for (unsigned i = 0; i < taken; ++i) PollPolicy::give_back_slot();
  if (places > 0) {
    EXPECT_TRUE(PollPolicy::take_slot()) << "places given back are free again";
    PollPolicy::give_back_slot();
  }
}

}  // namespace
