// Conformance of action and observation batches: policy selection, errors by
// kind of value, warn-once per (what, path), and the info entry.
#include "korvex/env/wire/conformance.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_spaces/value_fixtures.hpp"

namespace {

namespace ks = korvex_spaces;
using korvex::env::wire::Conformance;
using korvex::env::wire::ConformanceWarning;
using korvex::env::wire::ConformanceWarnings;
using korvex::env::wire::inject_conformance_warnings;
using korvex::env::wire::kConformanceWarningKey;
using korvex_grpc::error::EnvErrorCode;
using value_fixtures::box_spec;
using value_fixtures::dict_spec;
using value_fixtures::dict_value;
using value_fixtures::f32_value;

// Two float elements, each bounded to 0 through 1, so a single bad element can be named by its
// index.
ks::SpaceSpec unit_box() { return box_spec({2}, ks::DType::Float32, ks::BoxBounds(ks::BoxBounds::Uniform{0.0, 1.0})); }

ks::SpaceValue in_box() { return f32_value({0.5f, 0.5f}, {2}); }
// Breaks the high bound at element 1 (2.0), while below_box breaks the low bound at element 0
// (-1.0). The differing index and bound let a test tell from the message which value was reported.
ks::SpaceValue above_box() { return f32_value({0.5f, 2.0f}, {2}); }
ks::SpaceValue below_box() { return f32_value({-1.0f, 0.5f}, {2}); }

// Nested boxes give the paths "$.a" and "$.b", where a bare box only has "$".
ks::SpaceSpec two_boxes() { return dict_spec({{"a", unit_box()}, {"b", unit_box()}}); }

// The environment belongs to the whole process, so the value found before the test is put back
// afterwards; otherwise a policy set here would leak into later tests of the same run.
class PolicyFromEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KORVEX_VALIDATION_POLICY");
    // Copied into a string because the pointer from getenv may go stale once setenv or unsetenv
    // runs.
    if (old) saved_ = old;
  }
  void TearDown() override {
    // An unset variable is restored by unsetting it, since an empty string would still count as
    // set.
    if (saved_) {
      setenv("KORVEX_VALIDATION_POLICY", saved_->c_str(), 1);
    } else {
      unsetenv("KORVEX_VALIDATION_POLICY");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(PolicyFromEnv, IsReadTrimmedAndCaseFoldedWhenBuilt) {
  struct Case {
    // nullopt means the variable is unset, which is a different state from the empty string,
    // though both rows expect Warn.
    std::optional<std::string> raw;
    ks::ValidationPolicy::Mode expected;
  };
  const std::vector<Case> cases = {
      {" Strict\n", ks::ValidationPolicy::Strict},
      {"OFF", ks::ValidationPolicy::Off},
      {"warn", ks::ValidationPolicy::Warn},
      {"", ks::ValidationPolicy::Warn},
      {"strictly", ks::ValidationPolicy::Warn},
      {std::nullopt, ks::ValidationPolicy::Warn},
  };
  // A new Conformance is built for each row, after the variable is changed, as the policy is read
  // at that point. "strictly" gives Warn, so a word that merely starts with a known policy does
  // not select it.
  for (const auto& c : cases) {
    if (c.raw) {
      setenv("KORVEX_VALIDATION_POLICY", c.raw->c_str(), 1);
    } else {
      unsetenv("KORVEX_VALIDATION_POLICY");
    }
    EXPECT_EQ(Conformance::from_env().policy().mode(), c.expected) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(Conformance, StrictRefusesAnActionByItsPathAsARecoverableInvalidAction) {
  const Conformance conf(ks::ValidationPolicy::Strict);
  // The offending value is the third in the batch, yet the message says element 1: the index
  // counts inside the Box value, where 2.0 sits, and not across lanes.
  const std::vector<ks::SpaceValue> batch = {in_box(), in_box(), above_box()};
  ConformanceWarnings warnings;
  auto r = conf.enforce_all(unit_box(), batch, "action", warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(r.error().is_recoverable);
  EXPECT_EQ(r.error().message, "$: Box value at element 1 out of bounds: above high bound");
  EXPECT_FALSE(r.error().debug_info.has_value());
  // Under Strict the violation is carried by the error alone and is not reported a second time as
  // a warning.
  EXPECT_TRUE(warnings.empty());
}

// The label passed as third argument decides the error. An out-of-bounds "observation" is Internal
// and not recoverable, where the same kind of violation under "action" is a recoverable
// InvalidAction.
TEST(Conformance, RefusedObservationIsAnInternalFailure) {
  const Conformance conf(ks::ValidationPolicy::Strict);
  const std::vector<ks::SpaceValue> batch = {below_box()};
  ConformanceWarnings warnings;
  auto r = conf.enforce_all(unit_box(), batch, "observation", warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::Internal);
  EXPECT_FALSE(r.error().is_recoverable);
  EXPECT_EQ(r.error().message, "$: Box value at element 0 out of bounds: below low bound");
}

TEST(Conformance, OffStillRefusesAValueOfTheWrongKind) {
  const Conformance conf(ks::ValidationPolicy::Off);
  // A tuple where the spec wants a dict: the wrong kind of value, not merely one out of range, so
  // switching validation off does not let it through.
  const std::vector<ks::SpaceValue> batch = {ks::SpaceValue::tuple({in_box(), in_box()})};
  ConformanceWarnings warnings;
  auto r = conf.enforce_all(two_boxes(), batch, "observation", warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::Internal);
  // rfind with position 0 is a starts-with test. Only the path prefix is pinned down, leaving the
  // rest of the wording free.
  EXPECT_EQ(r.error().message.rfind("$: ", 0), 0u) << r.error().message;
}

TEST(Conformance, OffAcceptsOutOfBoundsValuesSilently) {
  const Conformance conf(ks::ValidationPolicy::Off);
  const std::vector<ks::SpaceValue> batch = {above_box(), below_box()};
  ConformanceWarnings warnings;
  EXPECT_TRUE(conf.enforce_all(unit_box(), batch, "action", warnings).has_value());
  EXPECT_TRUE(warnings.empty());
}

// One Conformance serves all three calls because the once-only rule spans requests. Each call gets
// its own list, so whatever is in it was added by that call.
TEST(Conformance, WarnsOncePerKindAndPathForTheEndpointsLife) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  // Lanes 1 and 3 fail at the same place: one warning, for the first of them.
  const std::vector<ks::SpaceValue> first = {in_box(), above_box(), in_box(), below_box()};
  ConformanceWarnings w1;
  ASSERT_TRUE(conf.enforce_all(unit_box(), first, "observation", w1).has_value());
  ASSERT_EQ(w1.size(), 1u);
  EXPECT_EQ(w1[0], (ConformanceWarning{"observation", "$", "$: Box value at element 1 out of bounds: above high bound"}));

  // A later request failing at the same place with another message: nothing.
  const std::vector<ks::SpaceValue> second = {below_box()};
  ConformanceWarnings w2;
  ASSERT_TRUE(conf.enforce_all(unit_box(), second, "observation", w2).has_value());
  EXPECT_TRUE(w2.empty());

  // The same place under "action" is a new report.
  ConformanceWarnings w3;
  ASSERT_TRUE(conf.enforce_all(unit_box(), second, "action", w3).has_value());
  ASSERT_EQ(w3.size(), 1u);
  EXPECT_EQ(w3[0].what, "action");
}

// Lane 0 reports "$.a" and lane 1 reports "$.b". Lane 2 fails at both places again and adds
// nothing, which leaves two warnings in lane order.
TEST(Conformance, WarningsAreKeyedByPathInsideTheValue) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  const std::vector<ks::SpaceValue> batch = {
      dict_value({{"a", above_box()}, {"b", in_box()}}),
      dict_value({{"a", in_box()}, {"b", below_box()}}),
      dict_value({{"a", below_box()}, {"b", above_box()}}),
  };
  ConformanceWarnings warnings;
  ASSERT_TRUE(conf.enforce_all(two_boxes(), batch, "observation", warnings).has_value());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].path, "$.a");
  EXPECT_EQ(warnings[1].path, "$.b");
  // The low bound shows that the detail came from lane 1; lane 2's "b" breaks the high bound.
  EXPECT_EQ(warnings[1].detail, "$.b: Box value at element 0 out of bounds: below low bound");
}

// Lane 0 is out of bounds and warns, then lane 1 is a Discrete value and ends the call with an
// error. The caller's list keeps the first warning, so it can hold entries even when the result is
// a failure. Lane 2 shares the path "$" and could not add a second one.
TEST(Conformance, WarningsBeforeAnErrorStayInTheList) {
  const Conformance conf(ks::ValidationPolicy::Warn);
  const std::vector<ks::SpaceValue> batch = {above_box(), ks::SpaceValue::discrete(3), below_box()};
  ConformanceWarnings warnings;
  auto r = conf.enforce_all(unit_box(), batch, "action", warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "$: expected Box value");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(InjectConformanceWarnings, AbsentInfoBecomesAMapWithTheOneEntry) {
  std::optional<ks::MetaMap> info;
  inject_conformance_warnings(info, {{"observation", "$", "$: bad"}});
  ASSERT_TRUE(info.has_value());
  ks::MetaMap entry{{"kind", ks::MetaValue::text("observation")},
                    {"path", ks::MetaValue::text("$")},
                    {"detail", ks::MetaValue::text("$: bad")}};
  // The warning's what is stored under "kind", and the entry is a list even for a single warning.
  ks::MetaMap expected{{std::string(kConformanceWarningKey), ks::MetaValue::list({ks::MetaValue::map(entry)})}};
  EXPECT_EQ(*info, expected);
}

// The integer under the warning key is overwritten, not merged, and "x" survives, hence a size of
// 2. The new list keeps the order in which the warnings were given.
TEST(InjectConformanceWarnings, ReplacesAnEarlierEntryAndKeepsTheRest) {
  std::optional<ks::MetaMap> info = ks::MetaMap{{std::string(kConformanceWarningKey), ks::MetaValue::integer(1)},
                                                {"x", ks::MetaValue::boolean(true)}};
  inject_conformance_warnings(info, {{"action", "$.a", "$.a: one"}, {"observation", "$", "$: two"}});
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ(info->at("x"), ks::MetaValue::boolean(true));
  const auto* list = info->at(std::string(kConformanceWarningKey)).as_list();
  // Has to be an ASSERT: the lines below dereference the pointer, which is null if the entry is
  // not a list.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].as_map()->at("kind"), ks::MetaValue::text("action"));
  EXPECT_EQ((*list)[1].as_map()->at("detail"), ks::MetaValue::text("$: two"));
}

// With no warnings nothing is created and nothing cleared: an absent info stays absent, and a
// value already under the key remains.
TEST(InjectConformanceWarnings, NoWarningsLeaveTheInfoUntouched) {
  std::optional<ks::MetaMap> absent;
  inject_conformance_warnings(absent, {});
  EXPECT_FALSE(absent.has_value());
  std::optional<ks::MetaMap> present = ks::MetaMap{{std::string(kConformanceWarningKey), ks::MetaValue::integer(1)}};
  inject_conformance_warnings(present, {});
  EXPECT_EQ(present->at(std::string(kConformanceWarningKey)), ks::MetaValue::integer(1));
}

}  // namespace
