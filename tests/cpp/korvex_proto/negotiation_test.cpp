/*
 * Checks how peers agree on a protocol generation, a workflow edition and capabilities before a
 * session starts. Generation and edition texts are trimmed of Unicode white space and then
 * compared exactly, while capability names and values are compared as they stand. Edition choice
 * builds up in steps: a textual order, then the highest entry shared by several lists, then a
 * session floor for environment, model and runtime. The last tests check that the outgoing
 * handshake request carries the same generation, edition and capabilities. The tests share no
 * mutable state and can run in any order.
 */
#include "korvex_proto/negotiation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvex_proto::SessionFloor;
using korvex_proto::SessionOffer;

// Written out here rather than read from the library, so changing the build's edition fails these
// tests until this text changes too.
constexpr std::string_view kEdition = "2026.06-0.1.0-rc.10";

struct GenerationCase {
  std::string peer;
  bool compatible;
};

// Trimming touches only the two ends: inner spaces, letter case and extra suffixes all make the
// peer incompatible. A blank text trims to nothing and is refused like any other mismatch.
TEST(ProtocolGeneration, AcceptsOnlyOurGenerationAfterUnicodeTrim) {
  const std::vector<GenerationCase> cases = {
      {"korvex-wire-v1", true},
      {"  korvex-wire-v1  ", true},
      {"korvex-wire-v1\n", true},
      {"\t\r\nkorvex-wire-v1\v\f", true},
      {"\u00A0korvex-wire-v1\u3000", true},           // no-break space, ideographic space
      {"\u2028korvex-wire-v1\u0085\u2003", true},      // line separator, next line, em space
      {"KORVEX-WIRE-V1", false},
      {"korvex-wire-v2", false},
      {"korvex-wire-v1.1", false},
      {"korvex-wire", false},
      {"korvex - wire-v1", false},
      {"\u200Bkorvex-wire-v1", false},  // zero-width space is not white space
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(korvex_proto::evaluate_handshake(c.peer), c.compatible) << "'" << c.peer << "'";
}

TEST(ProtocolGeneration, RefusalShowsThePeerAsReceivedWithWhatActsOnATerminalEscaped) {
  struct Case {
    std::string peer;
    std::string shown;
  };
  const Case cases[] = {
      {"korvex-wire-v2", "korvex-wire-v2"},
      {"", ""},
      {" korvex wire = v2 ", " korvex wire = v2 "},
      {" KORVEX-wire-v9 \n", R"( KORVEX-wire-v9 \n)"},
      {"gen\nFORGED\x1b[31m\u2028\u202e\x07\\", R"(gen\nFORGED\u{1b}[31m\u{2028}\u{202e}\u{7}\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvex_proto::generation_mismatch_message(c.peer),
              "protocol generation " + c.shown + " not compatible with server korvex-wire-v1")
        << c.peer;
  }
}

TEST(WorkflowEditions, BuildSupportsExactlyItsOwnEdition) {
  // Comparing the whole vector also fixes its length, so a second supported edition would fail
  // here.
  EXPECT_EQ(korvex_proto::supported_workflow_editions(), std::vector<std::string>{std::string(kEdition)});
  EXPECT_TRUE(korvex_proto::is_supported_edition(kEdition));
  EXPECT_TRUE(korvex_proto::is_supported_edition(" 2026.06-0.1.0-rc.10\u00A0\n"));
  EXPECT_FALSE(korvex_proto::is_supported_edition("2026.06-0.1.0-rc.9"));
  EXPECT_FALSE(korvex_proto::is_supported_edition("2026.06-0.1.0-RC.10"));
  EXPECT_FALSE(korvex_proto::is_supported_edition("2026.06"));
  EXPECT_FALSE(korvex_proto::is_supported_edition(""));
}

struct OrderCase {
  std::string lower;
  std::string higher;
};

// For 2026.06-0.1.0 the head is 2026.06 and the tail is 0.1.0. In the first case the heads tie and
// the tails first differ at 1 against 9, so rc.10 orders below rc.9.
TEST(WorkflowEditions, OrderIsTextualByHeadThenTail) {
  const std::vector<OrderCase> cases = {
      {"2026.06-0.1.0-rc.10", "2026.06-0.1.0-rc.9"},  // tails compare as text, not as numbers
      {"2026.09-0.1.0", "2026.10-0.1.0"},
      {"2026.06-9.9.9", "2026.07-0.0.1"},             // head decides before tail
      {"2026.06", "2026.06-0.1.0"},                   // no tail orders below any tail
      {"2026.06", "2026.06-"},                        // an empty tail is still a tail
      {"2026.05-9", "2026.06"},
      {"2026.06-0.1", "2026.06-0.1.0"},               // a prefix orders first
      {"2026", "2026.06"},
      {"", "2026.06"},
      {"2026.06-0.1.0-rc.10", "2026.06-0.1.0-rc.10a"},
  };
  // Each pair is checked both ways round, so a comparison that gives the same sign for swapped
  // arguments cannot pass.
  for (const auto& c : cases) {
    EXPECT_TRUE(korvex_proto::compare_editions(c.lower, c.higher) < 0) << c.lower << " < " << c.higher;
    EXPECT_TRUE(korvex_proto::compare_editions(c.higher, c.lower) > 0) << c.higher << " > " << c.lower;
  }
  EXPECT_TRUE(korvex_proto::compare_editions("2026.06-0.1.0", "2026.06-0.1.0") == 0);
}

// In UTF-8 the accented letter starts with byte 0xC3, which is 195 unsigned but -61 as a signed
// char. A signed comparison would put it below z, which is 0x7A.
TEST(WorkflowEditions, OrderComparesBytesUnsigned) {
  // A byte above 0x7F orders after ASCII, as in a byte-wise comparison.
  EXPECT_TRUE(korvex_proto::compare_editions("2026.06-z", "2026.06-\u00E9") < 0);
}

TEST(WorkflowEditions, NegotiatesTheSupportedEditionWhenOffered) {
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition({kEdition}), kEdition);
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition({"2026.05-0.0.9", " \t2026.06-0.1.0-rc.10\u2029"}), kEdition);
  // A textually higher offer does not win: 2027.01-1.0.0 is passed over because this build does
  // not support it.
  std::vector<std::string> offered = {"2027.01-1.0.0", std::string(kEdition)};
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition(offered), kEdition);
}

TEST(WorkflowEditions, NegotiatesNothingWithoutAMatch) {
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition({"2026.06-0.1.0-rc.9", "2026.06"}), std::nullopt);
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition({"2026.06-0.1.0-rc.10x"}), std::nullopt);
}

// The result is a view, so it must not point into the caller's list.
TEST(WorkflowEditions, NegotiatedEditionViewsTheBuildsConstant) {
  std::vector<std::string> offered = {"  2026.06-0.1.0-rc.10  "};
  auto edition = korvex_proto::negotiate_workflow_edition(offered);
  ASSERT_TRUE(edition);
  // Destroys the offered strings before the result is read. A view into them would now dangle,
  // while one into the build's own constant stays valid.
  offered.clear();
  offered.shrink_to_fit();
  EXPECT_EQ(*edition, kEdition);
}

// The generated repeated field can be passed straight in, and its entries are trimmed like those
// of a plain vector.
TEST(WorkflowEditions, NegotiatesFromRepeatedWireField) {
  korvex::core::v1::HandshakeResponse response;
  response.add_supported_workflow_editions("2026.06-0.1.0-rc.10 ");
  EXPECT_EQ(korvex_proto::negotiate_workflow_edition(response.supported_workflow_editions()), kEdition);
}

// Swapping the order inside one list does not change the result, so position carries no
// preference. The winner is rc.9 because the order is textual.
TEST(HighestMutual, PicksTextuallyHighestEditionInEveryList) {
  std::vector<std::string> a = {"2026.06-0.1.0-rc.9", "2026.06-0.1.0-rc.10"};
  EXPECT_EQ(korvex_proto::highest_mutual({a, a}), "2026.06-0.1.0-rc.9");
  std::vector<std::string> b = {"2026.06-0.1.0-rc.10", "2026.06-0.1.0-rc.9"};
  EXPECT_EQ(korvex_proto::highest_mutual({b, a}), "2026.06-0.1.0-rc.9");
}

// 2026.07-0.1.0 is higher but missing from the second list, so it drops out. The two remaining
// spellings match only after trimming, and the result has no outer spaces.
TEST(HighestMutual, TrimsEntriesAndReturnsTheTrimmedText) {
  std::vector<std::string> first = {"  2026.06-0.1.0 ", "2026.07-0.1.0"};
  std::vector<std::string> second = {"2026.06-0.1.0\u00A0"};
  EXPECT_EQ(korvex_proto::highest_mutual({first, second}), "2026.06-0.1.0");
}

// Both lists hold blank entries that would match each other after trimming, so blanks must be left
// out of the candidates. When nothing else remains, the result is none rather than an empty
// edition.
TEST(HighestMutual, BlankEntriesNeverWin) {
  std::vector<std::string> a = {"", "   ", "\u3000", "2026.05-1"};
  std::vector<std::string> b = {"", " ", "2026.05-1"};
  EXPECT_EQ(korvex_proto::highest_mutual({a, b}), "2026.05-1");
  std::vector<std::string> blanks = {"", "  "};
  EXPECT_EQ(korvex_proto::highest_mutual({blanks, blanks}), std::nullopt);
}

TEST(HighestMutual, OneListGivesItsHighestNonBlankEntry) {
  std::vector<std::string> a = {"2026.06", "2026.05-9", "2026.06-0.1.0", " "};
  EXPECT_EQ(korvex_proto::highest_mutual({a}), "2026.06-0.1.0");
}

// An empty list rules out every candidate wherever it stands, and having no lists at all also
// gives none.
TEST(HighestMutual, NothingSharedOrNoListsGivesNone) {
  std::vector<std::string> a = {"2026.06-0.1.0"};
  std::vector<std::string> b = {"2026.06-0.1.1"};
  std::vector<std::string> empty;
  EXPECT_EQ(korvex_proto::highest_mutual({a, b}), std::nullopt);
  EXPECT_EQ(korvex_proto::highest_mutual({a, empty}), std::nullopt);
  EXPECT_EQ(korvex_proto::highest_mutual({empty, a}), std::nullopt);
  EXPECT_EQ(korvex_proto::highest_mutual(std::span<const std::span<const std::string>>{}), std::nullopt);
}

// The first value is the highest edition all three share, the second the highest that environment
// and model share. Here those two share A and B, giving B, while the runtime offers only A, giving
// A.
TEST(SessionFloorNegotiation, RuntimeHoldsTheSessionBelowWhatEnvAndModelShare) {
  SessionOffer env{{"2026.06-A", "2026.06-B"}};
  SessionOffer model{{"2026.06-B", "2026.06-A"}};
  SessionOffer runtime{{"2026.06-A"}};
  EXPECT_EQ(korvex_proto::negotiate_session_floor(env, model, runtime),
            (SessionFloor{"2026.06-A", "2026.06-B"}));
}

TEST(SessionFloorNegotiation, AllThreeAgreeingGivesEqualEditions) {
  SessionOffer all{{std::string(kEdition)}};
  EXPECT_EQ(korvex_proto::negotiate_session_floor(all, all, all),
            (SessionFloor{std::string(kEdition), std::string(kEdition)}));
}

// Environment and model agree on B, yet there is no partial result: without an edition common to
// all three the whole floor is none. An empty runtime offer ends the same way.
TEST(SessionFloorNegotiation, RuntimeSharingNothingGivesNone) {
  SessionOffer env{{"2026.06-A", "2026.06-B"}};
  SessionOffer model{{"2026.06-A", "2026.06-B"}};
  SessionOffer runtime{{"2026.06-C"}};
  EXPECT_EQ(korvex_proto::negotiate_session_floor(env, model, runtime), std::nullopt);
  EXPECT_EQ(korvex_proto::negotiate_session_floor(env, model, SessionOffer{}), std::nullopt);
}

TEST(SessionFloorNegotiation, EditionsAreTrimmedOnEverySide) {
  SessionOffer env{{" 2026.06-A "}};
  SessionOffer model{{"2026.06-A\n"}};
  SessionOffer runtime{{"\t2026.06-A"}};
  EXPECT_EQ(korvex_proto::negotiate_session_floor(env, model, runtime), (SessionFloor{"2026.06-A", "2026.06-A"}));
}

// The repeated name collapses into one key, so three names give two entries. Spaces in a name
// survive, unlike those around editions.
TEST(Capabilities, MapTurnsEachNameOnUntrimmed) {
  auto map = korvex_proto::capability_map({"stream", " spaced ", "stream"});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("stream"), "true");
  EXPECT_EQ(map.at(" spaced "), "true");
  EXPECT_TRUE(korvex_proto::capability_map(std::vector<std::string>{}).empty());
}

struct CapabilityCase {
  std::string value;
  bool on;
};

TEST(Capabilities, OnlyTheExactTextTrueIsOn) {
  const std::vector<CapabilityCase> cases = {
      {"true", true}, {"True", false}, {"TRUE", false}, {"1", false},
      {"yes", false}, {"", false},     {" true", false}, {"true\n", false},
  };
  for (const auto& c : cases) {
    // The map is filled by hand because capability_map writes only the text true and could not
    // produce the other values.
    korvex_proto::CapabilityMap map;
    map["history"] = c.value;
    EXPECT_EQ(korvex_proto::has_capability(map, "history"), c.on) << "'" << c.value << "'";
  }
}

// A name that is absent, even from an empty map, counts as off.
TEST(Capabilities, NamesMatchExactly) {
  auto map = korvex_proto::capability_map({"history"});
  EXPECT_TRUE(korvex_proto::has_capability(map, "history"));
  EXPECT_FALSE(korvex_proto::has_capability(map, "History"));
  EXPECT_FALSE(korvex_proto::has_capability(map, "history "));
  EXPECT_FALSE(korvex_proto::has_capability(map, "hist"));
  EXPECT_FALSE(korvex_proto::has_capability(korvex_proto::CapabilityMap{}, "history"));
}

TEST(CoreHandshakeRequest, CarriesGenerationPeerInfoCapabilitiesAndEditions) {
  auto request = korvex_proto::core_handshake_request("korvex-model", {"history", "grouped"});
  EXPECT_EQ(request.protocol_generation(), "korvex-wire-v1");
  ASSERT_TRUE(request.has_peer_info());
  EXPECT_EQ(request.peer_info().component(), "korvex-model");
  EXPECT_EQ(request.peer_info().package_version(), "0.1.0-rc.10");
  EXPECT_EQ(request.capabilities().size(), 2u);
  EXPECT_TRUE(korvex_proto::has_capability(request.capabilities(), "history"));
  EXPECT_TRUE(korvex_proto::has_capability(request.capabilities(), "grouped"));
  ASSERT_EQ(request.supported_workflow_editions_size(), 1);
  EXPECT_EQ(request.supported_workflow_editions(0), kEdition);
}

// Leaving out the capability argument and passing an empty list must both give an empty map.
TEST(CoreHandshakeRequest, EnvironmentClientOffersNoCapabilities) {
  auto request = korvex_proto::core_handshake_request("korvex-env");
  EXPECT_EQ(request.peer_info().component(), "korvex-env");
  EXPECT_TRUE(request.capabilities().empty());
  std::vector<std::string> none;
  EXPECT_TRUE(korvex_proto::core_handshake_request("korvex-env", none).capabilities().empty());
}

}  // namespace
