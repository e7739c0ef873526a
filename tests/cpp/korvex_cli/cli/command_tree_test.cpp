/*
 * Feeds lists of words to the command-line parser and checks the outcome: its kind, its message,
 * or the parsed command with its arguments. No command is run. The command is held in a variant,
 * so a test first asserts Kind::Parsed and then takes out the alternative it expects. Some options
 * fall back to environment variables, so the tests that depend on those set or clear them for
 * their own scope.
 */
#include "korvex_cli/cli/command_tree.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli::cli;
using Kind = ParseOutcome::Kind;
using korvex_cli_test::ScopedEnv;

// The words leave out the program's name, so an empty list is a bare "korvex".
ParseOutcome parse(std::vector<std::string> words) { return parse_command_line(words); }

// The help text is shown but counts as an error, unlike an explicit --help. viewtest is missing
// from the list although it still parses, as later tests show.
TEST(CommandTree, NothingGivenIsTheRootHelpAsAUsageErrorWithoutHiddenCommands) {
  auto o = parse({});
  EXPECT_EQ(o.kind, Kind::UsageError);
  for (const char* listed : {"version", "login", "logout", "whoami", "registry", "profile", "org", "token", "eval", "help"})
    EXPECT_NE(o.message.find(listed), std::string::npos) << listed;
  EXPECT_EQ(o.message.find("viewtest"), std::string::npos);
}

// A command that only holds subcommands shows its own help, not the root's, hence the search for
// its full name. credential-helper is left out of the registry help but still parses.
TEST(CommandTree, HoldersGivenNothingShowTheirHelpAsAUsageError) {
  for (const char* holder : {"eval", "registry", "profile", "org"}) {
    auto o = parse({holder});
    EXPECT_EQ(o.kind, Kind::UsageError) << holder;
    EXPECT_NE(o.message.find(std::string("korvex ") + holder), std::string::npos) << o.message;
  }
  auto reg = parse({"registry"});
  EXPECT_EQ(reg.message.find("credential-helper"), std::string::npos);
}

// Help can be asked for by flag, by "help" before the command path, or by "help" after a holder.
// Finding --tag shows that the text is that of "eval list" and not of a parent.
TEST(CommandTree, HelpFlagAndHelpSubcommand) {
  EXPECT_EQ(parse({"--help"}).kind, Kind::Help);
  auto sub = parse({"help", "eval", "list"});
  EXPECT_EQ(sub.kind, Kind::Help);
  EXPECT_NE(sub.message.find("--tag"), std::string::npos);
  auto holder = parse({"eval", "help"});
  EXPECT_EQ(holder.kind, Kind::Help);
  EXPECT_NE(holder.message.find("submit"), std::string::npos);
  EXPECT_EQ(parse({"help", "nope"}).kind, Kind::UsageError);
  auto v = parse({"--version"});
  EXPECT_EQ(v.kind, Kind::Version);
  EXPECT_EQ(v.message, "korvex 0.1.0-rc.10\n");
  EXPECT_EQ(parse({"-V"}).kind, Kind::Version);
  // The version flag belongs to the root only; after a subcommand it is an unknown option.
  EXPECT_EQ(parse({"whoami", "-V"}).kind, Kind::UsageError);
}

// Each row breaks one rule: an unknown command, an option placed before its subcommand, a repeated
// flag or option, --profile on a command that has none, a number out of range or not a number, one
// dash where two are needed, a missing id, or a word that is not UTF-8. 65536 is one more than 16
// bits can hold.
TEST(CommandTree, UsageErrors) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"bogus"},
           {"--profile", "x", "whoami"},
           {"token", "--json", "--json"},
           {"whoami", "--profile", "a", "--profile", "b"},
           {"eval", "submit", "r", "--wait", "--wait"},
           {"profile", "list", "--profile", "x"},
           {"version", "--profile", "x"},
           {"viewtest", "--http", "65536"},
           {"viewtest", "--fps", "-1"},
           {"eval", "list", "--limit", "ten"},
           {"eval", "list", "-q", "x"},
           {"eval", "get"},
           {"whoami", std::string("\xff")},
       }) {
    EXPECT_EQ(parse(words).kind, Kind::UsageError) << words.front() << " " << words.back();
  }
}

// A comma does not split a tag: "a:1,2" stays one value and the second --tag is added after it.
// Without --limit the limit is 25, while an explicit 0 is accepted.
TEST(CommandTree, DefaultsAndRepeatedTagsInOrder) {
  auto list = parse({"eval", "list", "--tag", "a:1,2", "--tag", "b:2"});
  ASSERT_EQ(list.kind, Kind::Parsed) << list.message;
  const auto& args = std::get<command::EvalList>(list.cli->command).args;
  EXPECT_EQ(args.tags, (std::vector<std::string>{"a:1,2", "b:2"}));
  EXPECT_EQ(args.limit, 25u);
  EXPECT_FALSE(args.q);
  auto q = parse({"eval", "list", "--q", "x", "--limit", "0"});
  ASSERT_EQ(q.kind, Kind::Parsed) << q.message;
  EXPECT_EQ(std::get<command::EvalList>(q.cli->command).args.q, "x");

  auto view = parse({"viewtest", "--both"});
  ASSERT_EQ(view.kind, Kind::Parsed) << view.message;
  // Only the true comes from --both; the other values are the defaults.
  EXPECT_EQ(std::get<command::Viewtest>(view.cli->command).args, (ViewtestArgs{std::nullopt, true, 30, 900, false}));

  // A lone dash is taken as the positional request, not as a broken option.
  auto submit = parse({"eval", "submit", "-"});
  ASSERT_EQ(submit.kind, Kind::Parsed) << submit.message;
  EXPECT_EQ(std::get<command::EvalSubmit>(submit.cli->command).args.request, "-");

  auto helper = parse({"registry", "credential-helper", "get"});
  ASSERT_EQ(helper.kind, Kind::Parsed) << helper.message;
  EXPECT_EQ(std::get<command::RegistryCredentialHelper>(helper.cli->command).args.operation, "get");
}

// The variables fill in only what the command line leaves out, so --profile work wins over "1".
TEST(CommandTree, ProfileAndPlatformFallBackToTheEnvironment) {
  ScopedEnv profile("KORVEX_PROFILE", "1");
  ScopedEnv platform("KORVEX_PLATFORM_URL", "http://localhost:9");
  auto login = parse({"login"});
  ASSERT_EQ(login.kind, Kind::Parsed) << login.message;
  EXPECT_EQ(std::get<command::Login>(login.cli->command).args,
            (LoginArgs{ProfileArgs{"1"}, std::string("http://localhost:9")}));
  auto given = parse({"whoami", "--profile", "work"});
  EXPECT_EQ(std::get<command::Whoami>(given.cli->command).args.profile, "work");
}

// A variable that is set but empty still counts as given: the result is "" and not an absent
// value. An option on the command line overrides it all the same.
TEST(CommandTree, VariablesAreTakenWhateverTheyHoldEmptyIncluded) {
  ScopedEnv profile("KORVEX_PROFILE", "");
  ScopedEnv platform("KORVEX_PLATFORM_URL", "");
  auto login = parse({"login"});
  ASSERT_EQ(login.kind, Kind::Parsed) << login.message;
  EXPECT_EQ(std::get<command::Login>(login.cli->command).args, (LoginArgs{ProfileArgs{""}, std::string("")}));
  auto list = parse({"eval", "list"});
  ASSERT_EQ(list.kind, Kind::Parsed) << list.message;
  EXPECT_EQ(std::get<command::EvalList>(list.cli->command).args.profile.profile, "");
  auto given = parse({"eval", "get", "e", "--profile", "work"});
  EXPECT_EQ(std::get<command::EvalGet>(given.cli->command).args.profile.profile, "work");
}

// Both variables are cleared, so an empty result can only come from the option itself.
// "--profile=" and "--profile" followed by an empty word mean the same.
TEST(CommandTree, AnEmptyOptionValueIsAValue) {
  ScopedEnv profile("KORVEX_PROFILE", std::nullopt);
  ScopedEnv platform("KORVEX_PLATFORM_URL", std::nullopt);
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"whoami", "--profile="}, {"whoami", "--profile", ""}}) {
    auto o = parse(words);
    ASSERT_EQ(o.kind, Kind::Parsed) << o.message;
    EXPECT_EQ(std::get<command::Whoami>(o.cli->command).args.profile, "");
  }
  auto login = parse({"login", "--platform=", "--profile=x"});
  ASSERT_EQ(login.kind, Kind::Parsed) << login.message;
  EXPECT_EQ(std::get<command::Login>(login.cli->command).args, (LoginArgs{ProfileArgs{"x"}, std::string("")}));
  auto list = parse({"eval", "list", "--q=", "--status="});
  ASSERT_EQ(list.kind, Kind::Parsed) << list.message;
  EXPECT_EQ(std::get<command::EvalList>(list.cli->command).args.q, "");
  EXPECT_EQ(std::get<command::EvalList>(list.cli->command).args.status, "");
  // Not a value: past "--" a word is a positional, whatever it looks like.
  auto id = parse({"eval", "get", "--", "--profile="});
  ASSERT_EQ(id.kind, Kind::Parsed) << id.message;
  EXPECT_EQ(std::get<command::EvalGet>(id.cli->command).args.id, "--profile=");
  // An empty value is still a value, but it is not a number, so --limit refuses it.
  EXPECT_EQ(parse({"eval", "list", "--limit="}).kind, Kind::UsageError);
}

// The positionals a command does take are filled first: "id" goes to eval get, and only x and y
// are left over. The message has a singular form for a single word.
TEST(CommandTree, UnexpectedWordsAreListedInTheOrderGiven) {
  auto o = parse({"version", "a", "b", "c"});
  ASSERT_EQ(o.kind, Kind::UsageError);
  EXPECT_EQ(o.message,
            "error: The following arguments were not expected: a b c\n\nFor more information, try '--help'.\n");
  auto two = parse({"eval", "get", "id", "x", "y"});
  EXPECT_NE(two.message.find("not expected: x y\n"), std::string::npos) << two.message;
  auto one = parse({"whoami", "x"});
  EXPECT_NE(one.message.find("The following argument was not expected: x\n"), std::string::npos) << one.message;
}

// A required subcommand is shown without brackets. The space in " SUBCOMMAND" matters, since in
// "[SUBCOMMAND]" a bracket stands before the word.
TEST(CommandTree, UsageLinesMarkARequiredSubcommandAsRequired) {
  // The first entry is spelled out as a vector because the loop takes its element type from it; a
  // bare {"eval"} has no type of its own.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"eval"}, {"registry"}, {"profile"}, {"org"}, {"--help"}, {"eval", "--help"}}) {
    auto o = parse(words);
    EXPECT_EQ(o.message.find("[SUBCOMMAND]"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find(" SUBCOMMAND"), std::string::npos) << o.message;
  }
}

}  // namespace
