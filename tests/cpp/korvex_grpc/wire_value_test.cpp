/*
 * Checks how leaf values are turned into raw bytes and back under the control of a space spec. The
 * bytes carry no kind, dtype or shape, so both directions need the same spec, and a mismatch shows
 * up as an error or a wrong length. Small helpers unwrap the results so that a test can compare
 * bytes or error texts directly. Further tests cover when tensor bytes are shared or copied, the
 * fixed stride of a leaf, and the integer, range and UTF-8 functions.
 */
#include "korvex_grpc/wire/value.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_grpc/wire_test_support.hpp"

namespace korvex_grpc::wire {
namespace {

using namespace testing;
using ks::DType;
using ks::SpaceValue;
using ks::Tensor;

Tensor tensor_of(const ks::Bytes& bytes, ks::Shape shape, DType dtype) {
  auto t = Tensor::from_slice(bytes, shape, dtype);
  EXPECT_TRUE(t);
  return *t;
}

// Copies the floats in the byte order of the machine. The shape must account for each value; a
// scalar takes the shape {} and one value.
Tensor f32_tensor(std::vector<float> values, ks::Shape shape) {
  ks::Bytes bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return tensor_of(bytes, std::move(shape), DType::Float32);
}

// Uses `EXPECT_TRUE` because the fatal `ASSERT_` macros need a function that returns void. On
// failure the error text is recorded and an empty string returned, so the calling test goes on.
std::string encoded(const SpaceValue& v, const ks::SpaceSpec& spec) {
  auto r = encode_leaf(v, spec);
  EXPECT_TRUE(r) << shown(r.error());
  return r ? std::string(r->view()) : std::string();
}

// An unexpected success is recorded as a failure here, and `error()` is read only when there is
// one.
std::string encode_failure(const SpaceValue& v, const ks::SpaceSpec& spec) {
  auto r = encode_leaf(v, spec);
  EXPECT_FALSE(r);
  return r ? std::string() : shown(r.error());
}

std::string decode_failure(const std::string& bytes, const ks::SpaceSpec& spec) {
  auto r = decode_leaf(ks::as_byte_span(bytes), spec);
  EXPECT_FALSE(r);
  return r ? std::string() : shown(r.error());
}

TEST(WireValue, EveryLeafKindSurvivesARoundTrip) {
  struct Case {
    ks::SpaceSpec spec;
    SpaceValue value;
  };
  // Holds only values that come back unchanged; multi-binary entries are thus 0 or 1, since
  // decoding turns other non-zero bytes into 1. Several rows sit on a limit, such as 255 in Uint8
  // or a start of -3.
  std::vector<Case> cases = {
      {box_f32({2, 2}), SpaceValue::tensor(f32_tensor({1, -2, 3.5, 0}, {2, 2}))},
      {box_f32({}), SpaceValue::tensor(f32_tensor({7}, {}))},
      {box({2}, DType::Uint16, ks::BoxBounds::Unbounded{true}),
       SpaceValue::tensor(tensor_of(vec_of({1, 2, 3, 4}), {2}, DType::Uint16))},
      {discrete(10, -3), SpaceValue::discrete(-3)},
      {discrete(256, 0, DType::Uint8), SpaceValue::discrete(255)},
      {discrete(5, 0, DType::Int32), SpaceValue::discrete(4)},
      {multi_binary({4}), SpaceValue::multi_binary(vec_of({0, 1, 1, 0}))},
      {multi_discrete({3, 300}, DType::Int16), SpaceValue::multi_discrete({2, 299})},
      {multi_discrete({5}, DType::Float32), SpaceValue::multi_discrete({4})},
      {text(), SpaceValue::text("h\xC3\xA9llo")},
      {text(), SpaceValue::text("")},
  };
  for (const auto& c : cases) {
    std::string bytes = encoded(c.value, c.spec);
    auto back = decode_leaf(ks::as_byte_span(bytes), c.spec);
    ASSERT_TRUE(back) << shown(back.error());
    EXPECT_EQ(*back, c.value) << ks::debug_string(c.value);
  }
}

TEST(WireValue, EncodesLeavesInTheirLayouts) {
  EXPECT_EQ(encoded(SpaceValue::discrete(-1), discrete(10, -5)), std::string(8, '\xFF'));
  // The dtype sets the layout even for whole numbers: 3 as a Float32 is 0x40400000, stored
  // little-endian as 00 00 40 40.
  EXPECT_EQ(encoded(SpaceValue::discrete(3), discrete(5, 0, DType::Float32)), bytes_of({0, 0, 0x40, 0x40}));
  EXPECT_EQ(encoded(SpaceValue::discrete(1), discrete(5, 0, DType::Bool)), bytes_of({1}));
  // Multi-binary bytes are written as they are, so the 2 is not reduced to 1 on this side.
  EXPECT_EQ(encoded(SpaceValue::multi_binary(vec_of({0, 2, 1})), multi_binary({3})), bytes_of({0, 2, 1}));
  EXPECT_EQ(encoded(SpaceValue::multi_discrete({1, -2}), multi_discrete({4, 4}, DType::Int16)),
            bytes_of({1, 0, 0xFE, 0xFF}));
  EXPECT_EQ(encoded(SpaceValue::text("ab"), text()), "ab");
}

TEST(WireValue, RangeChecksDiscreteAndMultiDiscreteValues) {
  // The check concerns the dtype, not the space: 300 is refused for exceeding 255, not for lying
  // outside the 10 choices. An unspecified dtype has no range to check against and is refused as
  // well.
  EXPECT_EQ(encode_failure(SpaceValue::discrete(300), discrete(10, 0, DType::Uint8)),
            "out of range: value 300 is out of range for Uint8");
  EXPECT_EQ(encode_failure(SpaceValue::multi_discrete({1, -1}), multi_discrete({3, 3}, DType::Uint32)),
            "out of range: value -1 is out of range for Uint32");
  EXPECT_EQ(encode_failure(SpaceValue::discrete(1), discrete(10, 0, DType::Unspecified)),
            "out of range: cannot encode or decode scalars with unspecified dtype");
}

TEST(WireValue, RefusesValuesOfAnotherKind) {
  EXPECT_EQ(encode_failure(SpaceValue::tensor(f32_tensor({1}, {1})), discrete(3)),
            "encode error: value kind did not match leaf space Discrete");
  EXPECT_EQ(encode_failure(SpaceValue::discrete(1), box_f32({1})),
            "encode error: value kind did not match leaf space Box");
  EXPECT_EQ(encode_failure(SpaceValue::text("x"), ks::SpaceSpec{}),
            "encode error: value kind did not match leaf space Unspecified");
  // Kind and spec agree here, yet the call fails, because a tuple is a container and not a leaf.
  EXPECT_EQ(encode_failure(SpaceValue::tuple({}), tuple({})),
            "encode error: value kind did not match leaf space Tuple");
}

TEST(WireValue, RefusesTensorsOfAnotherShapeOrDtype) {
  // Both tensors would take 12 bytes, so the length alone could not tell {3} from {3, 1}; the
  // shapes themselves must match.
  EXPECT_EQ(encode_failure(SpaceValue::tensor(f32_tensor({1, 2, 3}, {3})), box_f32({3, 1})),
            "encode error: box leaf Float32[3] does not match spec Float32[3, 1]");
  EXPECT_EQ(encode_failure(SpaceValue::tensor(f32_tensor({1, 2, 3, 4, 5, 6}, {2, 3})),
                           box({4}, DType::Uint8, ks::BoxBounds::Unbounded{true})),
            "encode error: box leaf Float32[2, 3] does not match spec Uint8[4]");
}

TEST(WireValue, PackedTensorsAreSentWithoutACopy) {
  Tensor t = f32_tensor({1, 2, 3, 4, 5, 6}, {3, 2});
  auto rows = t.unstack();
  ASSERT_TRUE(rows);
  const Tensor& row = (*rows)[1];
  auto bytes = encode_leaf(SpaceValue::tensor(row), box_f32({2}));
  ASSERT_TRUE(bytes);
  // Equal addresses prove that nothing was copied. Row 1 of a {3, 2} Float32 tensor starts after
  // two elements of 4 bytes, at offset 8, and is itself 8 bytes long.
  EXPECT_EQ(bytes->data(), t.storage().as_slice().data() + 8);
  EXPECT_EQ(bytes->size(), 8u);

  // The bytes keep the storage alive on their own.
  auto wire = tensor_wire_bytes(row);
  // Counted after `wire` exists, so the only change below is the copy, which takes its own
  // reference and gives it back at the end of its scope.
  long before = t.storage().use_count();
  { SharedBytes copy = wire; EXPECT_GT(t.storage().use_count(), 1); }
  EXPECT_EQ(t.storage().use_count(), before);
}

TEST(WireValue, StridedTensorsAreGatheredInRowMajorOrder) {
  // A transposed view of [[1, 2, 3], [4, 5, 6]].
  Tensor base = tensor_of(vec_of({1, 2, 3, 4, 5, 6}), {2, 3}, DType::Uint8);
  // Strides of 1 and 3 put element (r, c) at r + 3c. Row 0 reads offsets 0 and 3, giving 1 and 4,
  // and row 1 reads offsets 1 and 4, giving 2 and 5. Such a view is not contiguous, so its bytes
  // have to be gathered.
  auto t = Tensor::from_storage(base.storage(), DType::Uint8, {3, 2}, ks::Shape{1, 3}, 0);
  ASSERT_TRUE(t);
  auto spec = box({3, 2}, DType::Uint8, ks::BoxBounds::Unbounded{true});
  EXPECT_EQ(encoded(SpaceValue::tensor(*t), spec), bytes_of({1, 4, 2, 5, 3, 6}));
  // Appending must keep what the string already holds, hence the leading `x`.
  std::string appended = "x";
  ASSERT_TRUE(append_leaf(SpaceValue::tensor(*t), spec, appended));
  EXPECT_EQ(appended, "x" + bytes_of({1, 4, 2, 5, 3, 6}));
}

TEST(WireValue, DecodedTensorsOwnTheirStorage) {
  std::string bytes = bytes_of({0, 0, 0x80, 0x3F, 0, 0, 0, 0x40});
  auto v = decode_leaf(ks::as_byte_span(bytes), box_f32({2}));
  ASSERT_TRUE(v);
  const Tensor* t = v->as_tensor();
  ASSERT_NE(t, nullptr);
  EXPECT_NE(static_cast<const void*>(t->storage().as_slice().data()), static_cast<const void*>(bytes.data()));
  // The storage starts on a 64-byte boundary, which the source string does not promise.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t->storage().as_slice().data()) % 64, 0u);
  // Overwrites the source, so the comparison passes only if the tensor holds its own copy of 1 and
  // 2.
  bytes.assign(bytes.size(), '\0');
  EXPECT_EQ(*v, SpaceValue::tensor(f32_tensor({1, 2}, {2})));
}

TEST(WireValue, DecodesIntegerElementsExactly) {
  auto r = decode_leaf(ks::as_byte_span(std::string(8, '\xFF')), discrete(10, -5));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SpaceValue::discrete(-1));
  // The first element is 2^63 as a Uint64. Multi-discrete values are signed 64-bit, so it comes
  // out with the same bits as the lowest integer.
  auto md = decode_leaf(ks::as_byte_span(bytes_of({0, 0, 0, 0, 0, 0, 0, 0x80, 9, 0, 0, 0, 0, 0, 0, 0})),
                        multi_discrete({2, 2}, DType::Uint64));
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, SpaceValue::multi_discrete({std::numeric_limits<std::int64_t>::min(), 9}));
  // Unlike encoding, decoding normalizes: 2 and 0xFF both become 1.
  auto mb = decode_leaf(ks::as_byte_span(bytes_of({0, 2, 0xFF})), multi_binary({3}));
  ASSERT_TRUE(mb);
  EXPECT_EQ(*mb, SpaceValue::multi_binary(vec_of({0, 1, 1})));
  // These bytes are -2^63 as a Float64, exactly the lowest 64-bit integer and so still accepted.
  // The positive 2^63 is one too many and is refused in the test below.
  auto f = decode_leaf(ks::as_byte_span(bytes_of({0, 0, 0, 0, 0, 0, 0xE0, 0xC3})), discrete(5, 0, DType::Float64));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, SpaceValue::discrete(std::numeric_limits<std::int64_t>::min()));
}

TEST(WireValue, RefusesMalformedLeaves) {
  struct Case {
    std::string bytes;
    ks::SpaceSpec spec;
    std::string expected;
  };
  // Float payloads must hold a finite whole number: 0x40600000 is 3.5 and is refused. 2^63 is
  // printed with its shortest digits, padded with zeros. Eight 0xFF bytes decode to -1, which the
  // discrete leaf then refuses for Uint64. In the text rows, C3 28 lacks a continuation byte, E2
  // 82 breaks off at the end and is called incomplete, and ED A0 80 encodes a surrogate, which
  // UTF-8 forbids. The index counts the valid bytes before the fault, 2 after `ok`.
  const std::vector<Case> cases = {
      {bytes_of({0, 0, 0x60, 0x40}), discrete(5, 0, DType::Float32),
       "decode error: fractional value 3.5 is not a valid integer"},
      {bytes_of({0, 0, 0x80, 0x7F}), discrete(5, 0, DType::Float32),
       "decode error: non-finite value inf is not a valid integer"},
      {bytes_of({0, 0, 0xC0, 0x7F}), multi_discrete({5}, DType::Float32),
       "decode error: non-finite value NaN is not a valid integer"},
      {bytes_of({0, 0, 0, 0, 0, 0, 0xE0, 0x43}), discrete(5, 0, DType::Float64),
       "decode error: value 9223372036854776000 is out of range for a 64-bit integer"},
      {std::string(8, '\xFF'), discrete(5, 0, DType::Uint64), "out of range: value -1 is out of range for Uint64"},
      {bytes_of({1, 2, 3}), discrete(5), "length mismatch: discrete leaf: got 3 bytes, expected 8"},
      {bytes_of({1, 0}), multi_binary({3}), "length mismatch: multibinary leaf: got 2 bytes, expected 3"},
      {bytes_of({1, 0, 0}), multi_discrete({3, 3}, DType::Int16),
       "length mismatch: multidiscrete leaf: got 3 bytes, expected 4"},
      {bytes_of({1, 2, 3, 4, 5}), box_f32({1}), "decode error: invalid box payload: data is 5 bytes but shape and "
                                                "dtype require exactly 4"},
      {"", tuple({}), "decode error: not a fundamental leaf: Tuple"},
      {"", dict({}), "decode error: not a fundamental leaf: Dict"},
      {"", ks::SpaceSpec{}, "decode error: not a fundamental leaf: Unspecified"},
      {"", multi_binary({-1}), "decode error: no fixed numel for MultiBinary"},
      {"", discrete(5, 0, DType::Unspecified), "decode error: cannot decode scalar bytes with unspecified dtype"},
      {bytes_of({0xC3, 0x28}), text(),
       "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes_of({'o', 'k', 0xE2, 0x82}), text(),
       "decode error: text payload is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {bytes_of({'a', 0xED, 0xA0, 0x80}), text(),
       "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.bytes, c.spec), c.expected) << c.expected;
}

TEST(WireValue, LeafStridesFollowTheSpec) {
  struct Case {
    ks::SpaceSpec spec;
    std::size_t stride;
  };
  // The stride is the element count times the element width. An empty shape counts as one element,
  // giving 4, and a zero dimension gives 0. Multi-discrete counts the entries of `nvec`, so three
  // Int32 make 12.
  const std::vector<Case> cases = {
      {box_f32({}), 4},
      {box_f32({2, 3}), 24},
      {box_f32({2, 0}), 0},
      {discrete(3, 0, DType::Uint8), 1},
      {discrete(3), 8},
      {multi_binary({2, 5}, DType::Int8), 10},
      {multi_discrete({2, 2, 2}, DType::Int32), 12},
  };
  for (const auto& c : cases) {
    auto s = leaf_stride(c.spec);
    ASSERT_TRUE(s) << shown(s.error());
    EXPECT_EQ(*s, c.stride);
  }
  // Text varies in length and containers have no elements of their own. 2^32 times 2^32 overflows
  // the element count, while 2^62 still fits and overflows only when multiplied by the 8 bytes of
  // Float64.
  const std::vector<std::pair<ks::SpaceSpec, std::string>> failures = {
      {text(), "decode error: no fixed numel for Text"},
      {dict({}), "decode error: no fixed numel for Dict"},
      {tuple({}), "decode error: no fixed numel for Tuple"},
      {ks::SpaceSpec{}, "decode error: no fixed numel for Unspecified"},
      {box_f32({2, -1}), "decode error: no fixed numel for Box"},
      {box_f32({4294967296, 4294967296}), "decode error: no fixed numel for Box"},
      {box({4611686018427387904}, DType::Float64, std::nullopt), "decode error: leaf stride overflow"},
  };
  for (const auto& [spec, expected] : failures) {
    auto s = leaf_stride(spec);
    ASSERT_FALSE(s) << expected;
    EXPECT_EQ(shown(s.error()), expected);
  }
}

TEST(WireValue, ZeroSizeBoxesEncodeAsNothing) {
  auto spec = box_f32({2, 0});
  auto t = Tensor::from_slice({}, spec.shape, DType::Float32);
  ASSERT_TRUE(t);
  EXPECT_EQ(encoded(SpaceValue::tensor(*t), spec), "");
  // No bytes are a valid payload here, and the shape {2, 0} can come only from the spec.
  auto back = decode_leaf({}, spec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_tensor()->shape(), spec.shape);
}

TEST(WireValue, IntegerSequencesConvertToEachDtype) {
  // -1 is 0xFF in Int8, 1 in Bool, as non-zero counts as true, and 0xBC00 in Float16, stored as 00
  // BC.
  const std::int64_t values[] = {1, -1, 0};
  auto i8 = encode_int_sequence(values, DType::Int8);
  ASSERT_TRUE(i8);
  EXPECT_EQ(*i8, vec_of({1, 0xFF, 0}));
  auto b = encode_int_sequence(values, DType::Bool);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, vec_of({1, 1, 0}));
  auto h = encode_int_sequence(values, DType::Float16);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, vec_of({0x00, 0x3C, 0x00, 0xBC, 0, 0}));
  auto u = encode_int_sequence(values, DType::Unspecified);
  ASSERT_FALSE(u);
  EXPECT_EQ(shown(u.error()), "encode error: unsupported scalar encoding for dtype Unspecified");

  auto d = decode_int_sequence(vec_of({1, 0, 0xFF, 0xFF}), DType::Int16);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<std::int64_t>{1, -1}));
  // Three bytes hold one Int16 and half of another; the remainder is an error and is not dropped.
  auto odd = decode_int_sequence(vec_of({1, 0, 0xFF}), DType::Int16);
  ASSERT_FALSE(odd);
  EXPECT_EQ(shown(odd.error()), "decode error: byte length 3 is not a multiple of element size 2 for Int16");
  auto bools = decode_int_sequence(vec_of({0, 7}), DType::Bool);
  ASSERT_TRUE(bools);
  EXPECT_EQ(*bools, (std::vector<std::int64_t>{0, 1}));
}

TEST(WireValue, RangeCheckUsesTheDtypeRange) {
  EXPECT_TRUE(range_check(255, DType::Uint8));
  // The value is a signed 64-bit integer, so its maximum lies well inside Uint64, and only a
  // negative value can miss that range.
  EXPECT_TRUE(range_check(std::numeric_limits<std::int64_t>::max(), DType::Uint64));
  EXPECT_TRUE(range_check(-5, DType::Float16));
  auto r = range_check(-129, DType::Int8);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "out of range: value -129 is out of range for Int8");
}

TEST(WireValue, DecodesUtf8IntoAnOwnedString) {
  auto ok = decode_utf8(ks::as_byte_span(std::string_view("\xF0\x9F\x98\x80!")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "\xF0\x9F\x98\x80!");
}

TEST(WireValue, StructuralErrorsCarryTheSpaceErrorText) {
  // The two functions differ in the prefix they give, encode or decode; the path and message of
  // the space error follow unchanged.
  auto e = structural_encode(ks::SpaceError::invalid("$", "tuple arity 2 != spec 3"));
  EXPECT_EQ(shown(e), "encode error: $: tuple arity 2 != spec 3");
  auto d = structural_decode(ks::SpaceError::invalid("$", "fewer leaves than spec expects"));
  EXPECT_EQ(shown(d), "decode error: $: fewer leaves than spec expects");
}

}  // namespace
}  // namespace korvex_grpc::wire
