/*
 * Checks the logging layer from filter text to finished line. A filter string becomes per-target
 * thresholds, events that pass are formatted with their fields and the spans entered on the
 * current thread, and a Capture collects the records while it is in scope. The warn-once memory is
 * shared by the whole process, so the tests that use it reset it first. The installation tests run
 * in child processes and check stderr instead.
 */
#include "korvex_base/log.hpp"

#include <cstdlib>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "korvex_base/text.hpp"

namespace korvex_base::log {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// ---------------------------------------------------------------------------
// Filter directives

struct ThresholdCase {
  const char* directives;
  const char* target;
  Level expected;
};

TEST(LogFilter, ResolvesThresholdPerTargetByLongestPrefix) {
  // Targets match by plain text prefix, not by "::" segment, so "korvex=debug" also covers
  // "korvex_grpc::wire". The longest matching prefix wins wherever it stands. A bare level, or one
  // with an empty target as in "=trace", sets the default.
  const ThresholdCase cases[] = {
      {"info", "korvex_grpc::env::server", Level::Info},
      {"debug", "anything", Level::Debug},
      {"korvex_grpc=debug,warn", "korvex_grpc::env::server", Level::Debug},
      {"korvex_grpc=debug,warn", "korvex::env", Level::Warn},
      {"korvex_grpc=debug", "korvex::env", Level::Info},  // no bare level: the default stays info
      {"korvex=debug,korvex_grpc::env=trace", "korvex_grpc::env::client", Level::Trace},
      {"korvex=debug,korvex_grpc::env=trace", "korvex_grpc::wire", Level::Debug},
      {"korvex_grpc::env=trace,korvex=debug", "korvex_grpc::env::client", Level::Trace},  // order does not matter
      {"korvex=debug,korvex=error", "korvex::env", Level::Error},                        // later wins
      {" Korvex_grpc = DEBUG , WARN ", "Korvex_grpc::x", Level::Debug},
      {" Korvex_grpc = DEBUG , WARN ", "korvex_grpc::x", Level::Warn},  // targets are case-sensitive
      {"_korvex::telemetry=off", "_korvex::telemetry", Level::Off},
      {"_korvex::telemetry=off", "_korvex::server", Level::Info},
      {"warning", "t", Level::Warn},
      {"err", "t", Level::Error},
      {"critical", "t", Level::Off},
      {"=trace", "t", Level::Trace},
      {",,info,,", "t", Level::Info},
      {"", "t", Level::Info},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives << ": " << filter.error();
    EXPECT_EQ(filter->threshold(c.target), c.expected) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, RejectsUnknownLevelNames) {
  // One bad directive rejects the whole text, even after a good one, as in "info,korvex=".
  for (const char* text : {"verbose", "korvex=loud", "info,korvex=", "korvex=debug=trace", "3"}) {
    EXPECT_FALSE(parse_filter(text).has_value()) << text;
  }
  EXPECT_EQ(parse_filter("korvex=loud").error(), "invalid log level \"loud\" in directive \"korvex=loud\"");
}

TEST(LogFilter, UnsetOrUnparsableEnvironmentValueFallsBackToInfo) {
  // "korvex_grpc=debug,bogus" shows that the good half is dropped with the bad one: no directive
  // survives and the level is info.
  const char* cases[] = {nullptr, "verbose", "korvex_grpc=debug,bogus", "korvex=\xff\xfe"};
  for (const char* value : cases) {
    Filter f = filter_from_env_value(value);
    EXPECT_EQ(f.default_level(), Level::Info) << (value ? value : "(unset)");
    EXPECT_TRUE(f.directives().empty()) << (value ? value : "(unset)");
  }
  Filter f = filter_from_env_value("korvex_grpc=trace,error");
  EXPECT_EQ(f.threshold("korvex_grpc::env"), Level::Trace);
  EXPECT_EQ(f.threshold("korvex::env"), Level::Error);
}

TEST(LogFilter, AllowsOnlyLevelsAtOrAboveThreshold) {
  Filter f = *parse_filter("korvex=warn,off");
  EXPECT_FALSE(f.allows(Level::Info, "korvex::a"));
  EXPECT_TRUE(f.allows(Level::Warn, "korvex::a"));
  EXPECT_TRUE(f.allows(Level::Error, "korvex::a"));
  EXPECT_FALSE(f.allows(Level::Error, "other"));
  // min_level is the lowest threshold in the filter: warn from the directive, below the default of
  // off.
  EXPECT_EQ(f.min_level(), Level::Warn);
}

TEST(LogColour, FollowsNoColor) {
  struct Case {
    const char* value;
    bool colour;
  };
  // A non-empty value turns colour off, even "0" or a space. An empty value, or the byte 0xff,
  // which is not valid UTF-8, counts as unset.
  const Case cases[] = {{nullptr, true}, {"", true}, {"\xff", true}, {"1", false}, {"0", false}, {" ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(colour_from_env_value(c.value), c.colour) << (c.value ? c.value : "(unset)");
  }
}

// ---------------------------------------------------------------------------
// Events

TEST(LogEvent, WritesTimestampLevelMessageAndFields) {
  testing::Capture cap("trace");
  // Format arguments come first and fields last; a field fills no placeholder but is appended as
  // key=value.
  KVX_LOG(Level::Info, "korvex::env", "Handshake from {} v{}", "korvex-env", "0.1.0", field("editions", 2));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Handshake from korvex-env v0.1.0");
  EXPECT_EQ(records[0].target, "korvex::env");
  EXPECT_THAT(records[0].fields, ElementsAre(Pair("editions", "2")));
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Handshake from korvex-env v0\.1\.0 editions=2)");
  EXPECT_TRUE(std::regex_match(records[0].line, line)) << records[0].line;
}

TEST(LogEvent, LevelColumnIsRightAlignedToFiveCharacters) {
  testing::Capture cap("trace");
  KVX_TRACE("t", "m");
  KVX_DEBUG("t", "m");
  KVX_INFO("t", "m");
  KVX_WARN("t", "m");
  KVX_ERROR("t", "m");
  // Starting at the Z that ends the timestamp makes the padding part of the check.
  const char* expected[] = {"Z TRACE m", "Z DEBUG m", "Z  INFO m", "Z  WARN m", "Z ERROR m"};
  auto records = cap.records();
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(records[i].line.ends_with(expected[i])) << records[i].line;
    // Level values must run from 0 for trace to 4 for error.
    EXPECT_EQ(records[i].level, static_cast<Level>(i));
  }
}

// A user-defined type that becomes a field value through the fmt formatter below. It lives at
// namespace scope because that specialization could not name a local type.
struct Point {
  int x;
  int y;
};

}  // namespace
}  // namespace korvex_base::log

// The specialization must stand in a namespace that encloses fmt and come before the formatter's
// first use, so the test namespaces are closed here and opened again after it.
template <>
struct fmt::formatter<korvex_base::log::Point> : fmt::formatter<std::string_view> {
  // This hides the base class's format, so only its parse is of use here. The context is a
  // template parameter, which keeps the formatter free of one output type.
  template <typename Ctx>
  auto format(const korvex_base::log::Point& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace korvex_base::log {
namespace {

TEST(LogEvent, PrintsFieldValuesByKind) {
  testing::Capture cap("trace");
  std::string owned = "lvalue";
  const Point p{1, -2};
  // Values that are empty or hold a space, an equals sign or a control character are quoted, so
  // that fields stay distinct on the line. That includes custom output: (1, -2) contains a space.
  // An 8-bit integer prints as the number 200, while a char prints as a character.
  KVX_INFO("t", "fields", field("b", true), field("i", -7), field("u", UINT64_MAX), field("f", 6.0),
           field("g", 0.1), field("big", 1e16), field("s", "step"), field("empty", ""), field("eq", "a=b"),
           field("space", std::string("timed out")), field("quote", "say \"hi\""), field("ctl", "a\nb"),
           field("lv", owned), field("custom", p), field("cu8", std::uint8_t{200}), field("ch", 'x'));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].fields,
              ElementsAre(Pair("b", "true"), Pair("i", "-7"), Pair("u", "18446744073709551615"), Pair("f", "6.0"),
                          Pair("g", "0.1"), Pair("big", "1e16"), Pair("s", "step"), Pair("empty", "\"\""),
                          Pair("eq", "\"a=b\""), Pair("space", "\"timed out\""), Pair("quote", R"("say \"hi\"")"),
                          Pair("ctl", R"("a\nb")"), Pair("lv", "lvalue"), Pair("custom", "\"(1, -2)\""),
                          Pair("cu8", "200"), Pair("ch", "x")));
}

TEST(LogEvent, APeerFieldIsCutToTheShownLimitAndEscaped) {
  testing::Capture cap("trace");
  // The text is 3 + 1 + 4 + 5000 = 5008 bytes. The expected 4008 remaining bytes imply a limit of
  // 1000, counted before escaping: 8 bytes of prefix and 992 of x are kept.
  const std::string id = "req\x1b[31m" + std::string(5000, 'x');
  const std::string plain(korvex_base::kShownTextLimit, 'y');
  KVX_INFO("t", "stale", peer_field("request_id", id), peer_field("plain", plain), peer_field("short", "r-1"));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].fields,
              ElementsAre(Pair("request_id", "\"req\\u{1b}[31m" + std::string(korvex_base::kShownTextLimit - 8, 'x') +
                                                 "\u2026 (4008 more bytes)\""),
                          Pair("plain", plain), Pair("short", "r-1")));
}

TEST(LogEvent, DisabledEventFormatsNothingAndEvaluatesNoArgument) {
  testing::Capture cap("korvex_grpc=debug,warn");
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  // The macro asks the filter before touching its arguments; a plain function call would have run
  // arg twice here.
  KVX_INFO("korvex::env", "hidden {}", arg(), field("n", arg()));
  KVX_TRACE("korvex_grpc::env", "hidden {}", arg());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::Info, "korvex::env"));
  KVX_DEBUG("korvex_grpc::env", "shown {}", arg());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "shown 1");
}

TEST(LogEvent, FunctionFormRespectsFilter) {
  testing::Capture cap("info");
  event(Level::Debug, "t", "hidden");
  event(Level::Warn, "t", "shown {}", 5, field("k", "v"));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "shown 5");
  EXPECT_EQ(*records[0].field("k"), "v");
}

TEST(LogEvent, CapturesNestAndRestore) {
  testing::Capture outer("trace");
  {
    testing::Capture inner("error");
    // The inner filter decides alone: a rejected event does not fall through to the outer capture,
    // although that one accepts trace.
    KVX_INFO("t", "to nobody");
    KVX_ERROR("t", "to inner");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  KVX_INFO("t", "to outer");
  auto records = outer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "to outer");
}

TEST(LogWarnOnce, WritesEachDistinctMessageOnce) {
  testing::Capture cap("trace");
  // Messages already warned about in this process would otherwise stay suppressed.
  reset_warn_once();
  for (int i = 0; i < 3; ++i) {
    // The formatted text is the key, not the format string, so $.pos and $.vel each pass once.
    // Fields are not part of it: attempts 1 and 2 are suppressed and the record keeps attempt 0.
    KVX_WARN_ONCE("t", "observation {} out of bounds", "$.pos", field("attempt", i));
    KVX_WARN_ONCE("t", "observation {} out of bounds", "$.vel");
  }
  auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "observation $.pos out of bounds");
  EXPECT_EQ(*records[0].field("attempt"), "0");
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[1].message, "observation $.vel out of bounds");
  // Plain warnings are not remembered.
  KVX_WARN("t", "observation {} out of bounds", "$.pos");
  EXPECT_EQ(cap.records().size(), 3u);
}

TEST(LogWarnOnce, IsProcessWideAcrossThreads) {
  testing::Capture cap("trace");
  reset_warn_once();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // The 8 threads make 800 calls that compete for a single record.
      for (int i = 0; i < 100; ++i) KVX_WARN_ONCE("t", "shared warning");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap.with_message("shared warning").size(), 1u);
}

TEST(LogWarnOnce, SuppressedWarningIsNotRemembered) {
  reset_warn_once();
  {
    testing::Capture quiet("error");
    // The filter rejects this one, so it must not use up the message's one appearance.
    KVX_WARN_ONCE("t", "hidden first time");
  }
  testing::Capture cap("trace");
  KVX_WARN_ONCE("t", "hidden first time");
  EXPECT_EQ(cap.records().size(), 1u);
}

// ---------------------------------------------------------------------------
// Spans

TEST(LogSpan, EventsShowNestedSpansWithTheirFields) {
  testing::Capture cap("trace");
  {
    // Guards enter on construction and leave on destruction, so scopes decide which spans an event
    // shows. The request span ends with the inner block, and bare is declared after "outer only"
    // so that this event misses it.
    SpanGuard outer(Level::Info, "_korvex::server", "korvex.server.step", field("num_envs", 4));
    {
      SpanGuard inner(Level::Info, "korvex_grpc::env::server", "korvex.grpc.server.handle_request",
                      field("request_id", "r-1"), field("request_kind", "step"));
      KVX_ERROR("korvex_grpc::env::server", "env step failed", field("error", "boom"));
    }
    KVX_INFO("t", "outer only");
    SpanGuard bare(Level::Info, "t", "plain");
    KVX_INFO("t", "in bare");
  }
  KVX_INFO("t", "outside");
  auto r = cap.records();
  ASSERT_EQ(r.size(), 4u);
  // Spans are written outermost first, joined by a colon, with their fields in braces.
  EXPECT_EQ(r[0].spans, "korvex.server.step{num_envs=4}:korvex.grpc.server.handle_request{request_id=r-1 request_kind=step}");
  EXPECT_TRUE(r[0].line.ends_with(
      " ERROR korvex.server.step{num_envs=4}:korvex.grpc.server.handle_request{request_id=r-1 request_kind=step}: "
      "env step failed error=boom"))
      << r[0].line;
  EXPECT_EQ(r[1].spans, "korvex.server.step{num_envs=4}");
  EXPECT_TRUE(r[2].line.ends_with("  INFO korvex.server.step{num_envs=4}:plain: in bare")) << r[2].line;
  EXPECT_EQ(r[3].spans, "");
  EXPECT_TRUE(r[3].line.ends_with("  INFO outside")) << r[3].line;
}

TEST(LogSpan, SpanRejectedByFilterIsTransparent) {
  testing::Capture cap("info");
  SpanGuard outer(Level::Info, "t", "outer");
  {
    // Below the info threshold, this span must neither appear in the context nor hide the
    // enclosing one.
    SpanGuard hidden(Level::Debug, "t", "hidden", field("x", 1));
    KVX_INFO("t", "event");
    EXPECT_EQ(Span::current().context(), "outer");
  }
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].spans, "outer");
}

TEST(LogSpan, SpanValueCanBeEnteredOnAnotherThread) {
  testing::Capture cap("trace");
  Span span(Level::Info, "korvex_grpc::env::client", "korvex.grpc.client.join_roundtrip",
            field("address", "127.0.0.1:1"));
  EXPECT_EQ(Span::current().context(), "");  // made, not entered
  std::thread worker([&] {
    // The guard enters the existing span on this thread only; the caller's later event stays
    // without context.
    SpanGuard in(span);
    KVX_DEBUG("korvex_grpc::env::client", "on worker");
  });
  worker.join();
  KVX_DEBUG("korvex_grpc::env::client", "on caller");
  auto r = cap.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].spans, "korvex.grpc.client.join_roundtrip{address=127.0.0.1:1}");
  EXPECT_EQ(r[1].spans, "");
}

TEST(LogSpan, ChildMadeInsideAnEnteredSpanNestsUnderIt) {
  testing::Capture cap("trace");
  Span parent(Level::Info, "t", "parent");
  Span child;
  {
    SpanGuard in(parent);
    // The parent is taken from the current span at construction, so the context still names it
    // after the guard has gone.
    child = Span(Level::Info, "t", "child", field("n", 1u));
  }
  EXPECT_EQ(child.context(), "parent:child{n=1}");
}

// ---------------------------------------------------------------------------
// Installed output (in a child process: installation happens once per process)

// The child must start with nothing installed, whatever tests ran before in
// this process (a forked child would inherit their installation): each death
// test of these runs in a freshly started copy of the test binary.
void run_death_tests_in_fresh_processes() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// A null value removes the variable, since setenv needs a real string and the inherited
// environment may already hold one.
void set_or_unset(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

struct InstallCase {
  const char* spdlog_level;  // nullptr: unset
  const char* no_color;      // nullptr: unset
  bool install;
  const char* stderr_regex;
};

TEST(LogInstall, StderrFollowsSpdlogLevelAndNoColor) {
  run_death_tests_in_fresh_processes();
  // The regexes are anchored at both ends because a death test accepts a match anywhere in stderr;
  // a surplus line then fails. The first row lets debug through for korvex_grpc only and drops
  // info elsewhere, and the second shows the fallback to info with colour off.
  const InstallCase cases[] = {
      {"korvex_grpc=debug,warn", nullptr, true,
       "^[^\n]+Z \x1b\\[34mDEBUG\x1b\\[m debug line 1 k=v\n[^\n]+Z \x1b\\[33m WARN\x1b\\[m warn line\n$"},
      {"not a level", "1", true, "^[0-9T:.-]+Z  INFO info line\n[0-9T:.-]+Z  WARN warn line\n$"},
      {nullptr, "", true,
       "^[^\n]+Z \x1b\\[32m INFO\x1b\\[m info line\n[^\n]+Z \x1b\\[33m WARN\x1b\\[m warn line\n$"},
      // Before installation: the level and colour the environment asks for.
      {"warn", "1", false, "^[0-9T:.-]+Z  WARN warn line\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_regex);
    // The block runs in the child, so its changes to the environment and the installed output do
    // not reach later rows. The exit code reports whether logging_installed matches the row.
    EXPECT_EXIT(
        {
          set_or_unset("SPDLOG_LEVEL", c.spdlog_level);
          set_or_unset("NO_COLOR", c.no_color);
          if (c.install) {
            // The second call must do no harm: a doubled line would break the regex.
            init_logging();
            init_logging();
          }
          KVX_DEBUG("korvex_grpc::env", "debug line {}", 1, field("k", "v"));
          KVX_INFO("korvex::env", "info line");
          KVX_WARN("t", "warn line");
          std::exit(logging_installed() == c.install ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.stderr_regex);
  }
}

TEST(LogInstall, SpdlogDefaultLoggerIsRoutedToTheSameOutput) {
  run_death_tests_in_fresh_processes();
  // The text "hidden" would break the anchored regex, so a pass shows that the SPDLOG_LEVEL filter
  // also governs calls made directly through spdlog.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        ::setenv("SPDLOG_LEVEL", "warn", 1);
        init_logging();
        spdlog::info("hidden");
        spdlog::warn("from a library {}", 7);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[0-9T:.-]+Z  WARN from a library 7\n$");
}

}  // namespace
}  // namespace korvex_base::log
