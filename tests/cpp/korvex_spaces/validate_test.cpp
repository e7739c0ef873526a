/*
 * Feeds hand-built specs to the validator and compares the whole rendered error, path and message
 * together. Most tests are tables passed to one runner, where an empty expected string means the
 * spec must be accepted. A failed validation yields a single error, so a case with two faults also
 * pins which check comes first, and reordering checks in the validator can break it even when the
 * same specs are still refused. The remaining tests call the typed-bounds check, the per-kind
 * entry points and the scalar decoder directly.
 */
#include "korvex_spaces/validate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvex_spaces;

const double kInf = std::numeric_limits<double>::infinity();
// Every ordered comparison with NaN is false, so a plain low > high test would let it through; the
// bounds tables therefore expect a NaN error of its own.
const double kNaN = std::nan("");
// Serves as a start value: adding 1 to it overflows, adding 0 does not.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

struct Case {
  const char* name;
  SpaceSpec spec;
  std::string error;  // "path: message"; empty when the spec is valid
};

// A spec that is wrongly accepted trips the ASSERT, which returns from this helper and skips the
// rest of the table. The EXPECT failures let the later cases run. The case name is streamed into
// each failure because all rows share the same source line.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = validate_space(c.spec);
    if (c.error.empty()) {
      // The error is read only when r holds no value, hence the conditional inside the failure
      // text.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : to_string(r.error()));
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(to_string(r.error()), c.error) << c.name;
    }
  }
}

// Passing std::nullopt leaves the bounds unset, which is a different case from
// BoxBounds::Unbounded: the first is refused, the second accepted.
SpaceSpec box(Shape shape, DType dtype, std::optional<BoxBounds> bounds) {
  return SpaceSpec(std::move(shape), dtype, BoxSpec{std::move(bounds)});
}
// The shape is fixed at a valid {3}, so only the dtype and the two bounds can decide the outcome.
SpaceSpec uniform(DType dtype, double low, double high) { return box({3}, dtype, BoxBounds::Uniform{low, high}); }
// The admitted values run from start to start + n - 1, so n = 256 with the default start tops out
// at 255.
SpaceSpec discrete(DType dtype, std::int64_t n, std::int64_t start = 0) {
  return SpaceSpec({}, dtype, DiscreteSpec{n, start});
}
// The shape and nvec are independent arguments, so a case can make their element counts disagree.
SpaceSpec multi_discrete(Shape shape, DType dtype, std::vector<std::int64_t> nvec) {
  return SpaceSpec(std::move(shape), dtype, MultiDiscreteSpec{std::move(nvec)});
}
// The default dtype is the one the text rules require; a case overrides it only to reach the dtype
// error.
SpaceSpec text(std::int64_t min, std::int64_t max, DType dtype = DType::Uint8) {
  return SpaceSpec({}, dtype, TextSpec{min, max, ""});
}
// Keys and spaces stay separate lists so that a case can give them different lengths or repeat a
// key.
SpaceSpec dict(std::vector<std::string> keys, std::vector<SpaceSpec> spaces) {
  return SpaceSpec({}, DType::Unspecified, DictSpec{std::move(keys), std::move(spaces)});
}
SpaceSpec tuple(std::vector<SpaceSpec> items) { return SpaceSpec({}, DType::Unspecified, TupleSpec{std::move(items)}); }

// Builds the bytes by shifting, lowest byte first, so the result does not depend on the host's
// byte order: le64(1) is a 1 followed by seven zeros, and 1 << 63 puts 0x80 in the last byte.
Bytes le64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// The expected order is rank, dtype, each dimension from the left, element count, then bounds. The
// first row has neither shape nor dtype and must report the shape; {-1, 0} must report index 0.
TEST(ValidateBox, ChecksShapeDtypeAndCountInOrder) {
  // The element count is held in unsigned 64 bits: 2^32 * 2^32 is 2^64 and overflows, while 2^32 *
  // (2^32 - 1) is 2^64 - 2^32 and fits, although it is beyond the int64 range.
  run({
      {"empty shape before dtype", box({}, DType::Unspecified, BoxBounds::Unbounded{}),
       "$: [Box] shape must be set (rank >= 1)"},
      {"unspecified dtype", box({2}, DType::Unspecified, BoxBounds::Unbounded{}), "$: [Box] dtype must be set"},
      {"zero dimension", box({2, 0}, DType::Float32, BoxBounds::Unbounded{}), "$: [Box] shape[1] must be > 0"},
      {"negative dimension", box({-1, 0}, DType::Float32, BoxBounds::Unbounded{}), "$: [Box] shape[0] must be > 0"},
      {"count overflow", box({1LL << 32, 1LL << 32}, DType::Float32, BoxBounds::Unbounded{}),
       "$: Box.shape product overflowed"},
      {"count just fits", box({1LL << 32, (1LL << 32) - 1}, DType::Float32, BoxBounds::Unbounded{}), ""},
      {"no bounds", box({2}, DType::Float32, std::nullopt), "$: [Box] bounds must be set"},
      {"unbounded", box({2}, DType::Uint8, BoxBounds::Unbounded{false}), ""},
  });
}

// For integer dtypes a bound must be a whole number, and clamping it to the dtype's range must not
// change which values are admitted. Float dtypes accept infinities, and bool is exempt from the
// whole-number rule.
TEST(ValidateBox, UniformFloatBounds) {
  // With uint8, a high of 300 clamps to 255 and admits the same values, but a low of 256 would
  // clamp to 255 and admit a value the caller excluded. The signed rows mirror this at -128 and
  // -129. 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it is the last
  // low that uint64 can take. Large bounds appear in messages as their shortest round-trip digits
  // padded with zeros, which is why 2^63 reads 9223372036854776000.
  run({
      {"equal bounds", uniform(DType::Float32, 1.0, 1.0), ""},
      {"low above high", uniform(DType::Float32, 2.0, 1.0), "$: [Box] scalar bounds invalid: low > high"},
      {"NaN low", uniform(DType::Float32, kNaN, 1.0), "$: [Box] scalar bounds invalid: NaN bound"},
      {"NaN high before order", uniform(DType::Float32, 5.0, kNaN), "$: [Box] scalar bounds invalid: NaN bound"},
      {"infinite float bounds", uniform(DType::Float32, -kInf, 255.0), ""},
      {"high saturates to the same set", uniform(DType::Uint8, 0.0, 300.0), ""},
      {"low above uint8", uniform(DType::Uint8, 256.0, 300.0),
       "$: [Box] integer-dtype bound low=256 is not representable in uint8 and would saturate to a different admitted "
       "set"},
      {"fractional low", uniform(DType::Uint8, 0.5, 3.0),
       "$: [Box] integer-dtype bound low=0.5 must be a finite whole number"},
      {"fractional high", uniform(DType::Int32, 0.0, 2.5),
       "$: [Box] integer-dtype bound high=2.5 must be a finite whole number"},
      {"infinite integer low", uniform(DType::Uint8, -kInf, 255.0),
       "$: [Box] integer-dtype bound low=-inf must be a finite whole number"},
      {"infinite integer high", uniform(DType::Int64, 0.0, kInf),
       "$: [Box] integer-dtype bound high=inf must be a finite whole number"},
      {"bool takes any bounds", uniform(DType::Bool, 0.0, 1.5), ""},
      {"negative high for unsigned", uniform(DType::Uint16, -5.0, -1.0),
       "$: [Box] integer-dtype bound high=-1 is not representable in uint16 and would saturate to a different "
       "admitted set"},
      {"low below the minimum saturates harmlessly", uniform(DType::Int8, -1000.0, 0.0), ""},
      {"high below int8 minimum", uniform(DType::Int8, -1000.0, -129.0),
       "$: [Box] integer-dtype bound high=-129 is not representable in int8 and would saturate to a different "
       "admitted set"},
      {"high at int8 minimum", uniform(DType::Int8, -1000.0, -128.0), ""},
      {"low at 2^63 for int64", uniform(DType::Int64, 9223372036854775808.0, 1e19),
       "$: [Box] integer-dtype bound low=9223372036854776000 is not representable in int64 and would saturate to a "
       "different admitted set"},
      {"low just below 2^64 for uint64", uniform(DType::Uint64, 18446744073709549568.0, 18446744073709549568.0), ""},
      {"low at 2^64 for uint64", uniform(DType::Uint64, 18446744073709551616.0, 18446744073709551616.0),
       "$: [Box] integer-dtype bound low=18446744073709552000 is not representable in uint64 and would saturate to "
       "a different admitted set"},
  });
}

TEST(ValidateBox, ElementwiseFloatBounds) {
  // The shape is always {3}, so both lists need three entries to get past the length checks; low
  // is first compared with high, then with the element count.
  auto ew = [](DType d, std::vector<double> lo, std::vector<double> hi) {
    return box({3}, d, BoxBounds::Elementwise{std::move(lo), std::move(hi)});
  };
  // Elements are checked one at a time, all rules for one before the next. In the 2.5 row, element
  // 1 is reported although element 2 has low 2 above high 1. Within an element the order test
  // precedes the whole-number test, so low 0.5 with high 0 reports low>high.
  run({
      {"valid", ew(DType::Float64, {0, 1, 2}, {0, 2, 3}), ""},
      {"length mismatch", ew(DType::Float64, {0, 1, 2}, {1, 2}),
       "$: [Box] tensor bounds invalid: low/high length mismatch"},
      {"wrong length", ew(DType::Float64, {0, 1}, {1, 2}), "$: [Box] tensor bounds invalid: expected length 3"},
      {"NaN at 1", ew(DType::Float64, {0, kNaN, 2}, {1, 2, 1}), "$: [Box] tensor bounds invalid: NaN bound at element 1"},
      {"order at 2", ew(DType::Float64, {0, 1, 2}, {1, 2, 1}), "$: [Box] tensor bounds invalid: low>high at element 2"},
      {"integral rule per element", ew(DType::Uint8, {0, 1, 2}, {1, 2.5, 1}),
       "$: [Box] integer-dtype bound high=2.5 must be a finite whole number"},
      {"element order before integral rule", ew(DType::Uint8, {0.5, 1, 2}, {0, 2, 3}),
       "$: [Box] tensor bounds invalid: low>high at element 0"},
  });
}

// Typed bounds are raw bytes that are read as the dtype, so both the byte length and the
// signedness of the comparison matter.
TEST(ValidateBox, TypedBounds) {
  // TypedUniform needs the bytes of one element, TypedElementwise those of the whole shape. The
  // 64-bit rows catch a wrong signedness: 2^63 against 1 would pass if read as signed, and all
  // ones against 0 would fail if read as unsigned, though for int64 it means -1 <= 0. Likewise
  // 0xFF is -1 in the int8 row, below the low of 1.
  run({
      {"typed uniform length", box({1}, DType::Int16, BoxBounds::TypedUniform{{1, 2, 3}, {1, 2, 3}}),
       "$: [Box] typed bounds invalid: expected 2 bytes each (1 x 2-byte int16), got low=3, high=3"},
      {"typed elementwise length", box({3}, DType::Int32, BoxBounds::TypedElementwise{Bytes(12), Bytes(8)}),
       "$: [Box] typed bounds invalid: expected 12 bytes each (3 x 4-byte int32), got low=12, high=8"},
      {"uint64 compares unsigned",
       box({1}, DType::Uint64, BoxBounds::TypedUniform{le64(std::uint64_t{1} << 63), le64(1)}),
       "$: [Box] typed bounds invalid: low>high at element 0"},
      {"uint64 full range", box({1}, DType::Uint64, BoxBounds::TypedUniform{le64(0), le64(~std::uint64_t{0})}), ""},
      {"int64 signed order", box({1}, DType::Int64, BoxBounds::TypedUniform{le64(~std::uint64_t{0}), le64(0)}), ""},
      {"equal typed bounds", box({2}, DType::Uint8, BoxBounds::TypedElementwise{{7, 7}, {7, 8}}), ""},
      {"typed elementwise order", box({2}, DType::Int8, BoxBounds::TypedElementwise{{0x00, 0x01}, {0x01, 0xFF}}),
       "$: [Box] typed bounds invalid: low>high at element 1"},
      {"float16 NaN", box({2}, DType::Float16, BoxBounds::TypedElementwise{{0, 0, 0, 0x7E}, {0, 0x3C, 0, 0x3C}}),
       "$: [Box] typed bounds invalid: NaN bound at element 1"},
      {"bool typed", box({1}, DType::Bool, BoxBounds::TypedUniform{{1}, {0}}),
       "$: [Box] typed bounds invalid: low>high at element 0"},
  });
}

TEST(ValidateBox, TypedLengthOverflowIsReportedNotWrapped) {
  // 2^62 elements of 8 bytes need 2^65 bytes, which wraps to 0 in 64 bits. A wrapped length would
  // match the two empty buffers and the bounds would be accepted.
  auto r = validate_typed_bounds(Bytes{}, Bytes{}, std::uint64_t{1} << 62, DType::Int64, "$");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "$: Box typed bounds length overflowed");
}

// Being an integer is not enough for this kind: int16 is refused while uint8, int32 and int64 are
// accepted.
TEST(ValidateDiscrete, Rules) {
  // The top value is computed as start + (n - 1), so n = 1 at the int64 maximum still fits while n
  // = 2 overflows. Both ends are then checked against the dtype: 300 values from 0 reach 299, and
  // 3 values from -1 fail at the low end.
  run({
      {"shape", SpaceSpec({1}, DType::Int64, DiscreteSpec{2, 0}), "$: [Discrete] shape must be empty"},
      {"unspecified", discrete(DType::Unspecified, 2), "$: [Discrete] dtype must be set"},
      {"int16", discrete(DType::Int16, 2), "$: [Discrete] Discrete.dtype must be an integer type; got Int16"},
      {"float32", discrete(DType::Float32, 2), "$: [Discrete] Discrete.dtype must be an integer type; got Float32"},
      {"bool", discrete(DType::Bool, 2), "$: [Discrete] Discrete.dtype must be an integer type; got Bool"},
      {"n zero", discrete(DType::Int64, 0), "$: [Discrete] n must be > 0"},
      {"overflow", discrete(DType::Int64, 2, kI64Max), "$: [Discrete] start + (n-1) overflowed i64"},
      {"top value fits", discrete(DType::Int64, 1, kI64Max), ""},
      {"uint8 too many", discrete(DType::Uint8, 300), "$: [Discrete] value 299 does not fit dtype uint8"},
      {"uint8 negative start", discrete(DType::Uint8, 3, -1), "$: [Discrete] value -1 does not fit dtype uint8"},
      {"uint8 full", discrete(DType::Uint8, 256), ""},
      {"int32 start", discrete(DType::Int32, 2, -2147483648LL), ""},
  });
}

// An unspecified dtype gets its own message instead of the single-byte one, and the count overflow
// is reported without the bracketed kind tag, as for Box.
TEST(ValidateMultiBinary, Rules) {
  run({
      {"shape", SpaceSpec({}, DType::Uint8, MultiBinarySpec{}), "$: [MultiBinary] shape must be set (rank >= 1)"},
      {"wide dtype", SpaceSpec({2}, DType::Float32, MultiBinarySpec{}),
       "$: [MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got float32"},
      {"unspecified", SpaceSpec({2}, DType::Unspecified, MultiBinarySpec{}), "$: [MultiBinary] dtype must be set"},
      {"dimension", SpaceSpec({2, 0}, DType::Int8, MultiBinarySpec{}), "$: [MultiBinary] shape[1] must be > 0"},
      {"valid bool", SpaceSpec({2, 3}, DType::Bool, MultiBinarySpec{}), ""},
      {"count overflow", SpaceSpec({1LL << 32, 1LL << 32}, DType::Uint8, MultiBinarySpec{}),
       "$: MultiBinary.shape product overflowed"},
  });
}

TEST(ValidateMultiDiscrete, Rules) {
  // The count limit is tighter than for Box: 2^32 * 2^31 is 2^63, one past the int64 maximum, and
  // is refused. That row's nvec also has the wrong length, so the overflow must be found before
  // the two are compared. For the dtype fit, the largest value nvec[i] - 1 counts, not nvec[i]:
  // 256 gives 255 and fits uint8, 200 gives 199 and exceeds int8's 127.
  run({
      {"shape", multi_discrete({}, DType::Int64, {2}), "$: [MultiDiscrete] shape must be set (rank >= 1)"},
      {"unspecified", multi_discrete({1}, DType::Unspecified, {2}), "$: [MultiDiscrete] dtype must be set"},
      {"float", multi_discrete({1}, DType::Float64, {2}),
       "$: [MultiDiscrete] dtype must be an integer type, got float64"},
      {"bool", multi_discrete({1}, DType::Bool, {2}), "$: [MultiDiscrete] dtype must be an integer type, got bool"},
      {"zero dimension", multi_discrete({0, 0}, DType::Int64, {}),
       "$: [MultiDiscrete] MultiDiscrete.shape[0] must be > 0"},
      {"overflow", multi_discrete({1LL << 32, 1LL << 31}, DType::Int64, {2}), "$: MultiDiscrete.shape product overflowed"},
      {"empty nvec", multi_discrete({1}, DType::Int64, {}), "$: [MultiDiscrete] nvec must be non-empty"},
      {"zero count", multi_discrete({2}, DType::Int64, {2, 0}), "$: [MultiDiscrete] nvec[1] must be > 0"},
      {"count too big", multi_discrete({1}, DType::Int8, {200}), "$: [MultiDiscrete] nvec[0] - 1 = 199 does not fit dtype int8"},
      {"count fits", multi_discrete({1}, DType::Uint8, {256}), ""},
      {"mismatch", multi_discrete({2, 2}, DType::Int64, {3, 3, 3}),
       "$: [MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)"},
      {"valid", multi_discrete({2, 2}, DType::Uint16, {3, 3, 3, 3}), ""},
  });
}

TEST(ValidateText, Rules) {
  // Both lengths are checked for being positive before they are compared, so (1, 0) reports
  // max_length and not the order. Equal lengths are allowed.
  run({
      {"shape", SpaceSpec({1}, DType::Uint8, TextSpec{1, 2, ""}), "$: [Text] shape must be empty"},
      {"dtype", text(1, 2, DType::Int8), "$: [Text] dtype must be uint8"},
      {"min zero", text(0, 2), "$: [Text] min_length must be > 0"},
      {"max zero", text(1, 0), "$: [Text] max_length must be > 0"},
      {"order", text(5, 4), "$: [Text] min_length must be <= max_length"},
      {"valid", text(4, 4), ""},
  });
}

// Keys and children are checked in a single pass, and a child's error carries the path down to it:
// ".key" for a dict entry and "[i]" for a tuple item.
TEST(ValidateDict, RulesAndChildPaths) {
  const SpaceSpec ok = discrete(DType::Int64, 2);
  const SpaceSpec bad = discrete(DType::Int64, 0);
  run({
      {"shape", SpaceSpec({1}, DType::Unspecified, DictSpec{}), "$: [Dict] shape must be empty"},
      {"dtype", SpaceSpec({}, DType::Uint8, DictSpec{}), "$: [Dict] dtype must be 'UNSPECIFIED'"},
      {"lengths", dict({"a", "b"}, {ok}), "$: [Dict] keys/spaces length mismatch"},
      {"empty key", dict({""}, {ok}), "$: [Dict] keys must be non-empty"},
      {"duplicate", dict({"a", "a"}, {ok, ok}), "$: [Dict] keys must be unique; duplicate: a"},
      {"duplicate that would act on a terminal", dict({"a\x1b[31m\n", "a\x1b[31m\n"}, {ok, ok}),
       R"($: [Dict] keys must be unique; duplicate: a\u{1b}[31m\n)"},
      {"earlier subtree before later duplicate", dict({"a", "b", "a"}, {ok, bad, ok}),
       "$.b: [Discrete] n must be > 0"},
      {"nested path", dict({"x"}, {tuple({ok, bad})}), "$.x[1]: [Discrete] n must be > 0"},
      {"keys unsorted are fine", dict({"b", "a"}, {ok, ok}), ""},
      {"empty dict", dict({}, {}), ""},
      {"missing kind inside", dict({"obs"}, {SpaceSpec()}), "$.obs: spec must be set"},
  });
}

TEST(ValidateTuple, RulesAndChildPaths) {
  const SpaceSpec ok = discrete(DType::Int64, 2);
  // The last row nests tuple, dict and tuple, so each level must append its own step to the path
  // it was given: $ becomes $[1], then $[1].obs, then $[1].obs[1].
  run({
      {"shape", SpaceSpec({1}, DType::Unspecified, TupleSpec{}), "$: [Tuple] shape must be empty"},
      {"dtype", SpaceSpec({}, DType::Int64, TupleSpec{}), "$: [Tuple] dtype must be 'UNSPECIFIED'"},
      {"empty", tuple({}), ""},
      {"item path", tuple({ok, dict({"obs"}, {tuple({ok, text(0, 1)})})}), "$[1].obs[1]: [Text] min_length must be > 0"},
  });
}

TEST(ValidateSpace, MissingKindAtTheRoot) {
  // A default-constructed spec has no kind, and no kind tag appears in the message.
  run({{"no kind", SpaceSpec(), "$: spec must be set"}});
}

TEST(ValidateSpace, PerKindEntryPointsUseTheGivenPath) {
  // The caller's path is used as the prefix as it stands, so a check can start in the middle of a
  // larger spec.
  auto r = validate_discrete_at(discrete(DType::Int64, 0), "$.a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "$.a: [Discrete] n must be > 0");
  // Handed a spec of another kind, a per-kind check validates it as what it is.
  auto other = validate_box_at(text(0, 1), "$");
  ASSERT_FALSE(other.has_value());
  // The message field excludes the path; to_string puts the two together.
  EXPECT_EQ(other.error().message, "[Text] min_length must be > 0");
}

TEST(ValidateSpace, DecodeTypedReadsScalars) {
  // The low byte comes first, so FF 7F is 0x7FFF, or 32767.
  auto r = decode_typed(Bytes{0xFF, 0x7F}, DType::Int16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<Scalar>{Scalar::Int(32767)});
  // One byte is not a whole int16 element, so decoding fails instead of dropping or padding it.
  EXPECT_FALSE(decode_typed(Bytes{1}, DType::Int16).has_value());
}

}  // namespace
