/*
 * Checks the JSON text that build_describe_envelope makes from a kind, a blob of pieces and an
 * optional timestamp. The helper run turns success and failure alike into one string, so the
 * tables can pin exact output and exact error messages. Further tests cover the nesting limit, the
 * timestamp format, and that feeding an envelope's own pieces back in gives the same text.
 */
#include "korvex_adapters/envelope/build.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>


namespace {

using namespace korvex_adapters::envelope;

std::string run(std::string_view kind, std::string_view pieces, std::optional<std::string_view> at = std::nullopt) {
  auto out = build_describe_envelope(kind, pieces, at);
  // The prefix keeps a failure from passing for envelope text, which starts with a brace.
  return out ? *out : "error: " + to_string(out.error());
}

TEST(DescribeEnvelope, CanonicalText) {
  struct Case {
    const char* name;
    const char* kind;
    std::string pieces;
    std::optional<std::string_view> at;
    std::string want;
  };
  // Top-level members follow a fixed order, while keys inside a piece are sorted. env_spec and
  // env_tags, or model_spec for a model, print as null when not given; other missing pieces are
  // left out. Numbers written with an exponent are floats, so 1e2 becomes 100.0, while
  // 18446744073709551615 stays an integer. In the array form position decides the piece: the fifth
  // element is model_spec.
  const Case cases[] = {
      {"empty env", "env", "{}", std::nullopt, R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})"},
      {"empty model", "model", "{}", std::nullopt, R"({"schema_version":1,"kind":"model","model_spec":null})"},
      {"sorted keys and member order", "env", R"({"runtime":{"b":1,"a":[2,3]},"target":"x"})",
       "2026-06-01T12:00:00Z",
       R"({"schema_version":1,"kind":"env","generated_at":"2026-06-01T12:00:00Z","target":"x","env_spec":null,)"
       R"("env_tags":null,"runtime":{"a":[2,3],"b":1}})"},
      {"numbers", "model", R"({"params":[1e16,0.00001,1000.0,1.5e-7,1e2,5.0,-3,18446744073709551615,0.0,1e21]})",
       std::nullopt,
       R"({"schema_version":1,"kind":"model","model_spec":null,)"
       R"("params":[1e+16,0.00001,1000.0,1.5e-7,100.0,5.0,-3,18446744073709551615,0.0,1e+21]})"},
      {"strings escaped", "model", "{\"target\":\"q\\\"b\\\\s\\u0001\\t/\\u00e9\"}", std::nullopt,
       "{\"schema_version\":1,\"kind\":\"model\",\"target\":\"q\\\"b\\\\s\\u0001\\t/\xc3\xa9\",\"model_spec\":null}"},
      {"null forbidden piece is absent", "env", R"({"model_spec":null})", std::nullopt,
       R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})"},
      {"array form", "model", R"(["t",null,null,null,{"a":1}])", std::nullopt,
       R"({"schema_version":1,"kind":"model","target":"t","model_spec":{"a":1}})"},
      {"last wins inside a piece", "model", R"({"target":{"a":1,"a":2}})", std::nullopt,
       R"({"schema_version":1,"kind":"model","target":{"a":2},"model_spec":null})"},
      {"every env piece", "env",
       R"({"variants":3,"params":2,"env_contracts":[],"env_tags":{},"env_spec":{"z":{"y":1,"x":2}},"target":"t",)"
       R"("runtime":4})",
       std::nullopt,
       R"({"schema_version":1,"kind":"env","target":"t","env_spec":{"z":{"x":2,"y":1}},"env_tags":{},)"
       R"("env_contracts":[],"params":2,"variants":3,"runtime":4})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.kind, c.pieces, c.at), c.want) << c.name;
}

TEST(DescribeEnvelope, ChecksRunInOrder) {
  // The error lists the names in the same order that the array form uses for its positions.
  const std::string all_names =
      "one of `target`, `env_spec`, `env_tags`, `env_contracts`, `model_spec`, `corners`, `native_chunk`, `params`, "
      "`variants`, `runtime`";
  struct Case {
    const char* name;
    std::string kind;
    std::string pieces;
    std::optional<std::string_view> at;
    std::string want;
  };
  // Two rows break two rules at once to fix the order: size is checked before kind, and the
  // timestamp before the pieces are parsed. The array row stops at column 22, the comma after the
  // tenth element, since there are ten pieces. In the row with three model pieces, model_spec is
  // reported although it comes last in the input, so the check follows its own order.
  const Case cases[] = {
      {"too large, even with a bad kind", "Env", std::string(kMaxPiecesBytes + 1, ' '), std::nullopt,
       "error: pieces blob is 4194305 bytes, over the 4194304-byte limit"},
      {"kind is case-sensitive", "Env", "{}", std::nullopt, "error: unknown kind \"Env\"; expected \"env\" or \"model\""},
      {"empty kind", "", "{}", std::nullopt, "error: unknown kind \"\"; expected \"env\" or \"model\""},
      {"timestamp before pieces", "env", "{nonsense", "2026-06-01T12:00:00",
       "error: generated_at must be an RFC-3339 timestamp, got \"2026-06-01T12:00:00\""},
      {"unknown piece", "env", R"({"kind":"env"})", std::nullopt,
       "error: could not parse pieces: unknown field `kind`, expected " + all_names + " at line 1 column 7"},
      {"repeated piece", "env", R"({"target":1,"target":2})", std::nullopt,
       "error: could not parse pieces: duplicate field `target` at line 1 column 20"},
      {"not an object or array", "env", "5", std::nullopt,
       "error: could not parse pieces: invalid type: integer `5`, expected struct Pieces at line 1 column 1"},
      {"array too long", "model", "[1,2,3,4,5,6,7,8,9,10,11]", std::nullopt,
       "error: could not parse pieces: trailing characters at line 1 column 22"},
      {"text after the value", "env", "{} x", std::nullopt,
       "error: could not parse pieces: trailing characters at line 1 column 4"},
      {"model piece on env, first of three", "env", R"({"native_chunk":8,"corners":[],"model_spec":{}})",
       std::nullopt, "error: model_spec is not allowed on a Env envelope"},
      {"env piece on model", "model", R"({"env_contracts":[]})", std::nullopt,
       "error: env_contracts is not allowed on a Model envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.kind, c.pieces, c.at), c.want) << c.name;
  // Exactly at the size limit the blob is still accepted; one byte more is refused in the first
  // row above.
  EXPECT_TRUE(build_describe_envelope("env", std::string(kMaxPiecesBytes - 2, ' ') + "{}", std::nullopt));
}

TEST(DescribeEnvelope, NestingOf128LevelsIsReadAndDeeperIsRefused) {
  // The pieces object is the first level; the target's arrays make the rest.
  auto nested = [](std::size_t levels) {
    // The object takes one level, so levels - 1 arrays are nested inside it: 127 of them for the
    // accepted 128.
    return R"({"target":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(build_describe_envelope("env", nested(128), std::nullopt));
  for (std::size_t levels : {129u, 200u}) {
    // Just past the limit and well past it must both come back as a parse error.
    auto out = build_describe_envelope("env", nested(levels), std::nullopt);
    ASSERT_FALSE(out) << levels;
    EXPECT_TRUE(out.error().is<EnvelopeError::ParsePieces>());
    EXPECT_NE(to_string(out.error()).find("recursion limit exceeded"), std::string::npos) << to_string(out.error());
  }
}

TEST(DescribeEnvelope, RebuildingFromTheOutputGivesTheSameText) {
  const std::string prefix = R"({"schema_version":1,"kind":"env","generated_at":"2026-06-01T12:00:00Z",)";
  const std::string first =
      run("env", R"({"runtime":{"b":1e2,"a":[2,3.5e-9]},"target":"x","env_tags":{"k":{"b":null,"a":true}}})",
          "2026-06-01T12:00:00Z");
  // A match at position 0 means that the text starts with the prefix, which the cut below depends
  // on.
  ASSERT_EQ(first.rfind(prefix, 0), 0U) << first;
  // The envelope's pieces: every member but the version, the kind and the time.
  const std::string pieces = "{" + first.substr(prefix.size());
  EXPECT_EQ(run("env", pieces, "2026-06-01T12:00:00Z"), first);
}

TEST(GeneratedAt, OnlyTheShapeIsChecked) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Digits are not checked for meaning, so month 13 and hour 99 pass. The T and Z must be
  // capitals, a fraction needs at least one digit, and an offset needs its colon.
  const Case cases[] = {
      {"2026-06-01T12:00:00Z", true},
      {"2026-06-01T12:00:00.123456+05:30", true},
      {"2026-13-45T99:99:99Z", true},
      {"2026-06-01T12:00:00-00:00", true},
      {"2026-06-01T12:00:00", false},
      {"2026-06-01t12:00:00Z", false},
      {"2026-06-01 12:00:00Z", false},
      {"2026-06-01T12:00:00.Z", false},
      {"2026-06-01T12:00:00+0530", false},
      {"2026-06-01T12:00:00z", false},
      {"2026-06-01T12:00:00ZZ", false},
  };
  for (const auto& c : cases) {
    auto out = build_describe_envelope("env", "{}", c.text);
    EXPECT_EQ(out.has_value(), c.ok) << c.text;
    // The error is read only if there is one; a bad text that was accepted has already failed the
    // check above.
    if (!c.ok && !out) {
      EXPECT_TRUE(out.error().is<EnvelopeError::InvalidGeneratedAt>()) << c.text;
    }
  }
  // Length is limited too: 19 characters, a dot, 44 digits and Z make 65, one over what is
  // accepted.
  const std::string long_fraction = "2026-06-01T12:00:00." + std::string(44, '1') + "Z";  // 65 bytes
  EXPECT_FALSE(build_describe_envelope("env", "{}", long_fraction));
  const std::string longest = "2026-06-01T12:00:00." + std::string(43, '1') + "Z";  // 64 bytes
  EXPECT_TRUE(build_describe_envelope("env", "{}", longest));
}

}  // namespace
