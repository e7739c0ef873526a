/*
 * These tests pin the byte layout, error texts and threading of the batched value codec, and the
 * conversion of render requests and results to and from Protobuf. The helpers build tensors and
 * raw slabs whose contents can be worked out by hand; the encode and decode wrappers turn a result
 * into either a message or its rendered error text. Batch tests go one of two ways: values through
 * encode to exact slab bytes or back through decode, or handmade slabs straight into decode. A
 * spec is needed on both sides, because the slabs carry neither shapes nor types. Tests of pool
 * use read a job counter on a process-wide pool, so they rely on nothing else starting jobs there
 * meanwhile.
 */
#include "korvex_grpc/wire/batch.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_base/parallel.hpp"
#include "korvex_grpc/wire_test_support.hpp"

namespace korvex_grpc::wire {
namespace {

using namespace testing;
using ks::DType;
using ks::SpaceValue;
using ks::Tensor;
using Pb = korvex::spaces::v1::SpaceValue;
using Values = std::vector<SpaceValue>;

// Copies the integer's in-memory bytes, so the text is little-endian on a little-endian host:
// u64le(2) is 02 followed by seven zero bytes.
std::string u64le(std::uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// The element count is the product of the dimensions, so a zero dimension gives an empty tensor
// and an empty shape gives one element. Byte i is seed + 7 * i modulo 256: shape {2} with seed 10
// holds 10 and 17, which the slab order test spells out.
Tensor u8_tensor(ks::Shape shape, std::uint8_t seed) {
  std::uint64_t n = 1;
  for (auto d : shape) n *= static_cast<std::uint64_t>(d);
  ks::Bytes bytes(n);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  auto t = Tensor::from_vec(std::move(bytes), std::move(shape), DType::Uint8);
  EXPECT_TRUE(t);
  return *t;
}

// Element i is seed + i / 2, so shape {2, 2} with seed 1 holds 1, 1.5, 2 and 2.5. Halves of small
// integers are exact in binary, which lets the tests compare floats with plain equality.
Tensor f32_tensor(ks::Shape shape, float seed) {
  std::uint64_t n = 1;
  for (auto d : shape) n *= static_cast<std::uint64_t>(d);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<float>(i) * 0.5f;
  ks::Bytes bytes(n * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  auto t = Tensor::from_vec(std::move(bytes), std::move(shape), DType::Float32);
  EXPECT_TRUE(t);
  return *t;
}

// The streamed r.error() is evaluated only when the expectation fails, so it isn't read from a
// successful result. A failure is recorded but doesn't stop the caller, which gets an empty
// message; callers that index leaves should assert leaves_size() first.
Pb encode_ok(const Values& values, const ks::SpaceSpec& spec, Parallelism p = Parallelism::Auto) {
  auto r = encode_batched_partial_values(values, spec, p);
  EXPECT_TRUE(r) << shown(r.error());
  return r ? *r : Pb{};
}

// An unexpected success gives an empty string, so the caller's comparison with the expected text
// fails too and error() isn't read from a result that holds a value.
std::string encode_failure(const Values& values, const ks::SpaceSpec& spec) {
  auto r = encode_batched_partial_values(values, spec);
  EXPECT_FALSE(r);
  return r ? std::string() : shown(r.error());
}

std::string decode_failure(const Pb& msg, const ks::SpaceSpec& spec, std::size_t lanes) {
  auto r = decode_batched_partial_values(&msg, spec, lanes);
  EXPECT_FALSE(r);
  return r ? std::string() : shown(r.error());
}

// The argument order becomes the slab order, which has to match the leaf order of the spec used
// for decoding.
Pb slabs(std::vector<std::string> leaves) {
  Pb msg;
  for (auto& l : leaves) msg.add_leaves(std::move(l));
  return msg;
}

// A spec with every leaf kind, nested, and a matching value per lane.
ks::SpaceSpec everything_spec(std::int64_t side) {
  // This spec has eight leaves: one each for pixels, flags, choice and prompt, two in state, and
  // two in nested "z". The empty tuple "a" adds none. The round-trip test counts on that number,
  // so a new leaf here must be counted there too. `side` scales only the pixels, at side * side *
  // 3 bytes per lane, to move a batch across the pool threshold.
  return dict({
      {"pixels", box({side, side, 3}, DType::Uint8, ks::BoxBounds::TypedUniform{vec_of({0}), vec_of({255})})},
      {"state", tuple({box_f32({4}, -10, 10), discrete(6, -1, DType::Int32)})},
      {"flags", multi_binary({5})},
      {"choice", multi_discrete({3, 4}, DType::Uint8)},
      {"prompt", text(0 + 1, 100)},
      {"nested", dict({{"z", tuple({text(), discrete(2)})}, {"a", tuple({})}})},
  });
}

// Every lane gets different contents, so swapped or repeated lanes show up as unequal values. The
// keys must match those of everything_spec, and the lane-dependent values must stay within its
// leaves: lane % 3 stays below 3, and lane - 1 is -1 for lane 0, which exercises a negative
// number.
SpaceValue everything_value(std::int64_t side, int lane) {
  ks::ValueMap nested;
  // The text is as long as the lane number, so lane 0 has an empty string and each later lane a
  // different length.
  nested.emplace("z", SpaceValue::tuple({SpaceValue::text(std::string(static_cast<std::size_t>(lane), 'q')),
                                         SpaceValue::discrete(lane % 2)}));
  nested.emplace("a", SpaceValue::tuple({}));
  ks::ValueMap m;
  m.emplace("pixels", SpaceValue::tensor(u8_tensor({side, side, 3}, static_cast<std::uint8_t>(lane))));
  m.emplace("state", SpaceValue::tuple({SpaceValue::tensor(f32_tensor({4}, static_cast<float>(lane))),
                                        SpaceValue::discrete(lane - 1)}));
  // The first and last flags are the two low bits of the lane: lane 2 gives 0, 1, 0, 1, 1.
  m.emplace("flags", SpaceValue::multi_binary(vec_of({lane & 1, 1, 0, 1, (lane >> 1) & 1})));
  m.emplace("choice", SpaceValue::multi_discrete({lane % 3, 3}));
  // The two-byte character makes the byte length differ from the character count, so lengths
  // counted in characters would break the round trip.
  m.emplace("prompt", SpaceValue::text("lane \xC3\xA9 " + std::to_string(lane)));
  m.emplace("nested", SpaceValue::dict(std::move(nested)));
  return SpaceValue::dict(std::move(m));
}

// Int32 takes four bytes per lane, so three lanes fill one slab of twelve bytes, in lane order and
// with no header.
TEST(WireBatch, DiscreteLanesShareOneSlab) {
  auto msg = encode_ok({SpaceValue::discrete(1), SpaceValue::discrete(2), SpaceValue::discrete(3)},
                       discrete(5, 0, DType::Int32));
  ASSERT_EQ(msg.leaves_size(), 1);
  EXPECT_EQ(msg.leaves(0), bytes_of({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
}

// Decoded tensors are windows into one shared buffer instead of copies. Each lane holds 4 floats
// of 4 bytes, so lane i starts at byte 16 * i, and reading it out must give just its own 16 bytes
// and not the whole buffer.
TEST(WireBatch, BoxLanesDecodeAsViewsOfOneStorageInLaneOrder) {
  const auto spec = box_f32({2, 2}, -100, 100);
  Values lanes{SpaceValue::tensor(f32_tensor({2, 2}, 1)), SpaceValue::tensor(f32_tensor({2, 2}, 5)),
               SpaceValue::tensor(f32_tensor({2, 2}, 9))};
  const Pb msg = encode_ok(lanes, spec);
  auto decoded = decode_batched_partial_values(&msg, spec, 3);
  ASSERT_TRUE(decoded) << shown(decoded.error());
  ASSERT_EQ(decoded->size(), 3u);
  const Tensor& first = *(*decoded)[0].as_tensor();
  for (std::size_t i = 0; i < 3; ++i) {
    const Tensor& t = *(*decoded)[i].as_tensor();
    EXPECT_TRUE(t.storage().shares_buffer_with(first.storage()));
    EXPECT_EQ(t.byte_offset(), i * 16);
    EXPECT_EQ(t.to_contiguous_bytes().span().size(), 16u);
    EXPECT_EQ((*decoded)[i], lanes[i]);
  }
}

// A text slab is the lane count, then one length per lane, then the bodies joined without
// separators. For "ab" and "" that is 2, 2, 0, "ab"; the empty string leaves only its zero length.
TEST(WireBatch, TextSlabsCarryACountAndLengths) {
  auto msg = encode_ok({SpaceValue::text("ab"), SpaceValue::text("")}, text());
  ASSERT_EQ(msg.leaves_size(), 1);
  EXPECT_EQ(msg.leaves(0), u64le(2) + u64le(2) + u64le(0) + "ab");
}

TEST(WireBatch, SlabsFollowTheWalkOrderOfTheSpec) {
  // The spec lists "t" before "b"; the slabs follow the spec, not the value's key order.
  auto spec = dict({{"t", text()}, {"b", box({2}, DType::Uint8, ks::BoxBounds::Unbounded{true})}});
  Values lanes;
  for (int i = 0; i < 2; ++i) {
    ks::ValueMap m;
    m.emplace("b", SpaceValue::tensor(u8_tensor({2}, static_cast<std::uint8_t>(10 * i))));
    m.emplace("t", SpaceValue::text(i == 0 ? "x" : "yz"));
    lanes.push_back(SpaceValue::dict(std::move(m)));
  }
  auto msg = encode_ok(lanes, spec);
  ASSERT_EQ(msg.leaves_size(), 2);
  // Both lanes' texts run together as "xyz"; only the lengths 1 and 2 tell where "x" ends and "yz"
  // begins.
  EXPECT_EQ(msg.leaves(0), u64le(2) + u64le(1) + u64le(2) + "xyz");
  EXPECT_EQ(msg.leaves(1), bytes_of({0, 7, 10, 17}));
}

// Covers an empty batch, a single lane and several lanes, each with small and large pixel leaves:
// 12 bytes per lane at side 2 and 43200 at side 120.
TEST(WireBatch, EveryKindRoundTripsForZeroOneAndThreeLanes) {
  for (std::int64_t side : {2, 120}) {  // 120 x 120 x 3 x 3 lanes is well above 64 KiB
    auto spec = everything_spec(side);
    for (int lanes : {0, 1, 3}) {
      Values values;
      for (int i = 0; i < lanes; ++i) values.push_back(everything_value(side, i));
      auto msg = encode_ok(values, spec);
      // The slab count depends on the spec alone, so it's 8 even for zero lanes.
      ASSERT_EQ(msg.leaves_size(), 8);

      // Through the protobuf bytes, as on a real connection.
      Pb received;
      ASSERT_TRUE(received.ParseFromString(msg.SerializeAsString()));
      auto back = decode_batched_partial_values(&received, spec, static_cast<std::size_t>(lanes));
      ASSERT_TRUE(back) << shown(back.error());
      EXPECT_EQ(*back, values) << "side " << side << " lanes " << lanes;
    }
  }
}

// At side 96 the pixels take 27648 bytes per lane, 138240 for five lanes, well over the 64 KiB
// limit for pool use. Both modes must give identical bytes and values, so the mode may affect only
// where the work runs.
TEST(WireBatch, ParallelAndSequentialPathsAgree) {
  auto spec = everything_spec(96);
  Values values;
  for (int i = 0; i < 5; ++i) values.push_back(everything_value(96, i));

  auto& pool = korvex_base::ParallelPool::global();
  auto jobs = pool.jobs_started();
  auto parallel = encode_ok(values, spec, Parallelism::Auto);
  EXPECT_GT(pool.jobs_started(), jobs);
  jobs = pool.jobs_started();
  auto sequential = encode_ok(values, spec, Parallelism::Sequential);
  // The counter must stand still here, which shows that Sequential keeps off the pool even for a
  // batch this large.
  EXPECT_EQ(pool.jobs_started(), jobs);
  EXPECT_EQ(parallel.SerializeAsString(), sequential.SerializeAsString());

  auto a = decode_batched_partial_values(&parallel, spec, 5, Parallelism::Auto);
  auto b = decode_batched_partial_values(&parallel, spec, 5, Parallelism::Sequential);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, values);
  // `jobs` still holds the count taken before the sequential encode, which left it unchanged, so
  // the rise comes from the two decodes taken together.
  EXPECT_EQ(pool.jobs_started() > jobs, true);
}

// The limit applies to the bytes of the whole batch, not to one leaf: two leaves of 32768 bytes
// make 65536 and use the pool, while one byte less doesn't. The same limit is checked for encoding
// and decoding.
TEST(WireBatch, OnlyBatchesOf64KiBAndMoreUseThePool) {
  auto& pool = korvex_base::ParallelPool::global();
  auto two_boxes = [](std::int64_t a, std::int64_t b) {
    return tuple({box({a}, DType::Uint8, ks::BoxBounds::Unbounded{true}),
                  box({b}, DType::Uint8, ks::BoxBounds::Unbounded{true})});
  };
  auto value = [](std::int64_t a, std::int64_t b) {
    return SpaceValue::tuple({SpaceValue::tensor(u8_tensor({a}, 1)), SpaceValue::tensor(u8_tensor({b}, 2))});
  };
  struct Case {
    std::int64_t a, b;
    bool pooled;
  };
  for (const auto& c : {Case{32768, 32768, true}, Case{32768, 32767, false}}) {
    auto spec = two_boxes(c.a, c.b);
    // With a single lane, pool use in this loop can't come from the number of lanes.
    Values values{value(c.a, c.b)};
    auto before = pool.jobs_started();
    auto msg = encode_ok(values, spec);
    EXPECT_EQ(pool.jobs_started() > before, c.pooled) << "encode " << c.a + c.b;
    before = pool.jobs_started();
    auto back = decode_batched_partial_values(&msg, spec, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, values);
    EXPECT_EQ(pool.jobs_started() > before, c.pooled) << "decode " << c.a + c.b;
  }

  // One large leaf is encoded on the calling thread, and decoded by lane on the pool.
  auto spec = box({40000}, DType::Uint8, ks::BoxBounds::Unbounded{true});
  // Two lanes of 40000 bytes make 80000, above the limit, yet encoding starts no job because there
  // is just one leaf. Size alone therefore doesn't decide it on the encode side.
  Values values{SpaceValue::tensor(u8_tensor({40000}, 3)), SpaceValue::tensor(u8_tensor({40000}, 4))};
  auto before = pool.jobs_started();
  auto msg = encode_ok(values, spec);
  EXPECT_EQ(pool.jobs_started(), before);
  auto back = decode_batched_partial_values(&msg, spec, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, values);
  EXPECT_GT(pool.jobs_started(), before);
}

// A text slab for no lanes still carries its count, eight zero bytes, whereas fixed-size slabs
// become empty strings. Dropping the empty slabs would break the check of slab count against spec.
TEST(WireBatch, EmptyBatchesKeepOneSlabPerLeaf) {
  auto spec = tuple({text(), discrete(3), box_f32({2})});
  auto msg = encode_ok({}, spec);
  ASSERT_EQ(msg.leaves_size(), 3);
  EXPECT_EQ(msg.leaves(0), u64le(0));
  EXPECT_EQ(msg.leaves(1), "");
  EXPECT_EQ(msg.leaves(2), "");
  auto back = decode_batched_partial_values(&msg, spec, 0);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// A zero dimension makes each lane zero bytes wide, so an empty slab fits any number of lanes. The
// count can't be derived from the slab length and comes from the caller's argument: 3 lanes give 3
// empty tensors.
TEST(WireBatch, ZeroSizeLeavesDecodeToOneEmptyValuePerLane) {
  auto spec = box({0, 4}, DType::Float32, ks::BoxBounds::Unbounded{true});
  Pb msg = slabs({""});
  auto back = decode_batched_partial_values(&msg, spec, 3);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  for (const auto& v : *back) EXPECT_EQ(v.as_tensor()->shape(), spec.shape);
}

// A null pointer and an empty message are different things: null means no batch and gives no
// values whatever the lane count, while a message that is present must have one slab per leaf.
TEST(WireBatch, AbsentMessagesDecodeToNoValues) {
  auto back = decode_batched_partial_values(nullptr, discrete(3), 4);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(decode_failure(Pb{}, discrete(3), 4), "length mismatch: got 0 leaf slabs, spec expects 1");
}

// Unlike the lenient decode, which gives an empty list for a null message even when 4 lanes are
// asked for, the exact variant accepts null only for zero lanes.
TEST(WireBatch, ExactDecodeRefusesAnAbsentValueWhenLanesAreExpected) {
  auto r = decode_batched_values_exact(nullptr, discrete(3), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "length mismatch: batched value is absent; expected 2 lanes");
  r = decode_batched_values_exact(nullptr, discrete(3), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  Pb msg = slabs({bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})});
  r = decode_batched_values_exact(&msg, discrete(3), 2);
  ASSERT_TRUE(r) << shown(r.error());
  EXPECT_EQ(*r, (Values{SpaceValue::discrete(1), SpaceValue::discrete(2)}));
  // The same 16 bytes hold two 8-byte lanes; asking for three would need 24, so the mismatch is
  // reported instead of the two lanes that are there.
  r = decode_batched_values_exact(&msg, discrete(3), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "length mismatch: slab: got 16 bytes, expected 3 lanes * 8");
}

// Each case breaks one rule and pins the full error text, including which check reports it. Cases
// about the text slab keep a valid discrete slab in front, so the decoder gets as far as the text.
TEST(WireBatch, RefusesMalformedBatches) {
  const auto two_leaves = tuple({discrete(3, 0, DType::Int32), text()});
  // Two lanes, "a" and "": a 24-byte header of count and two lengths, then one body byte. The
  // broken variants differ from this layout in a single respect.
  const std::string text_ok = u64le(2) + u64le(1) + u64le(0) + "a";
  const std::string discrete_ok = bytes_of({1, 0, 0, 0, 2, 0, 0, 0});
  struct Case {
    const char* name;
    Pb msg;
    ks::SpaceSpec spec;
    std::size_t lanes;
    std::string expected;
  };
  // With two lanes, "text lengths cut" has 17 bytes where the header alone needs 24. In "text
  // length overflow" the lengths 1 and 2^64 - 1 add up to 2^64, which wraps to 0 in 64 bits, so
  // the sum has to be checked before it's compared with the body size. In "text not utf-8" index 1
  // counts from the start of the second lane's text, not from the slab. In "slab size overflow" a
  // lane takes 4096 * 8 = 32768 bytes, and multiplying by the huge lane count exceeds size_t.
  const std::vector<Case> cases = {
      {"one slab short", slabs({discrete_ok}), two_leaves, 2, "length mismatch: got 1 leaf slabs, spec expects 2"},
      {"one slab too many", slabs({discrete_ok, text_ok, ""}), two_leaves, 2,
       "length mismatch: got 3 leaf slabs, spec expects 2"},
      {"fixed slab short", slabs({discrete_ok.substr(0, 7), text_ok}), two_leaves, 2,
       "length mismatch: slab: got 7 bytes, expected 2 lanes * 4"},
      {"text header cut", slabs({discrete_ok, u64le(2).substr(0, 7)}), two_leaves, 2,
       "length mismatch: text slab header truncated"},
      {"text lengths cut", slabs({discrete_ok, u64le(2) + u64le(1) + "a"}), two_leaves, 2,
       "length mismatch: text slab header truncated"},
      {"text count", slabs({discrete_ok, u64le(3) + u64le(0) + u64le(0) + u64le(0)}), two_leaves, 2,
       "length mismatch: text slab count 3 != N 2"},
      {"text trailing", slabs({discrete_ok, text_ok + "!"}), two_leaves, 2,
       "length mismatch: trailing bytes in text slab"},
      {"text body cut", slabs({discrete_ok, u64le(2) + u64le(1) + u64le(5) + "abc"}), two_leaves, 2,
       "length mismatch: text slab body truncated"},
      {"text length overflow",
       slabs({discrete_ok, u64le(2) + u64le(1) + u64le(std::numeric_limits<std::uint64_t>::max()) + "a"}),
       two_leaves, 2, "decode error: text length overflow"},
      {"text not utf-8", slabs({discrete_ok, u64le(2) + u64le(1) + u64le(3) + "a" + bytes_of({'o', 0xC3, 0x28})}),
       two_leaves, 2, "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"slab size overflow", slabs({""}), box({4096}, DType::Float64, ks::BoxBounds::Unbounded{true}),
       std::numeric_limits<std::size_t>::max() / 1024, "decode error: slab size overflow"},
      {"no fixed size", slabs({""}), ks::SpaceSpec{}, 1, "decode error: no fixed numel for Unspecified"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.msg, c.spec, c.lanes), c.expected) << c.name;
}

// The second lane's eight 0xFF bytes read as the signed number -1, which Uint64 can't represent.
// One bad lane fails the whole batch, and the leaf codec's message arrives without a lane prefix.
TEST(WireBatch, LaneErrorsOfTheLeafCodecPassThrough) {
  Pb msg = slabs({bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})});
  EXPECT_EQ(decode_failure(msg, discrete(3, 0, DType::Uint64), 2),
            "out of range: value -1 is out of range for Uint64");
}

TEST(WireBatch, RefusesValuesThatDoNotFitTheSpec) {
  // Lanes are numbered from zero in the error: the first value matches the stride of 3, the second
  // has only 2 bytes.
  EXPECT_EQ(encode_failure({SpaceValue::multi_binary(vec_of({1, 0, 1})), SpaceValue::multi_binary(vec_of({1, 0}))},
                           multi_binary({3})),
            "length mismatch: batch lane 1 leaf: got 2 bytes, expected stride 3");
  EXPECT_EQ(encode_failure({SpaceValue::text("a"), SpaceValue::discrete(1)}, text()),
            "encode error: expected Text leaf in batch");
  // The arity is checked against the spec before any slab is built, and "$" stands for the root of
  // the value.
  EXPECT_EQ(encode_failure({SpaceValue::tuple({SpaceValue::discrete(1)})}, tuple({discrete(3), discrete(3)})),
            "encode error: $: tuple arity 1 != spec 2");
  // The limit here is the storage type, Int8, which ends at 127; the message names the type and
  // not the size of the discrete space.
  EXPECT_EQ(encode_failure({SpaceValue::discrete(1), SpaceValue::discrete(900)}, discrete(3, 0, DType::Int8)),
            "out of range: value 900 is out of range for Int8");
  EXPECT_EQ(encode_failure({SpaceValue::text("a")}, discrete(3)),
            "encode error: value kind did not match leaf space Discrete");
}

// The stride comes from the spec, which may claim any size. Each value's real length must be
// compared with it before memory is set aside; reserving lanes * stride first would ask for 1 TiB
// in this test.
TEST(WireBatch, MultiBinaryStridesFromTheSpecAloneDoNotReserveMemory) {
  // A spec claiming 2^40 bytes per lane with a short value fails cleanly.
  EXPECT_EQ(encode_failure({SpaceValue::multi_binary(vec_of({1}))}, multi_binary({1099511627776})),
            "length mismatch: batch lane 0 leaf: got 1 bytes, expected stride 1099511627776");
}

TEST(WireBatch, EncodesFromLanePointers) {
  Values values{SpaceValue::discrete(4), SpaceValue::discrete(5)};
  // The pointers are in reverse order of the values, so the expected bytes 5, 4 show that lanes
  // follow the pointer list and not the storage. The pointers don't own anything; `values` has to
  // outlive the call.
  std::vector<const SpaceValue*> lanes{&values[1], &values[0]};
  auto msg = encode_batched_partial_values(std::span<const SpaceValue* const>(lanes), discrete(9, 0, DType::Uint8));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->leaves(0), bytes_of({5, 4}));
}

// The leaf pointers lie lane by lane: lane 0 leaf 0, lane 0 leaf 1, lane 1 leaf 0, lane 1 leaf 1.
// Leaf 1 is thus every second pointer starting at the second, giving "hi" and "". They point into
// `a` and `b`, which must stay alive and unmodified while the batch is used.
TEST(WireBatch, TextSlabOfOneLeafAcrossLanes) {
  SpaceValue a = SpaceValue::tuple({SpaceValue::discrete(1), SpaceValue::text("hi")});
  SpaceValue b = SpaceValue::tuple({SpaceValue::discrete(2), SpaceValue::text("")});
  BatchLeaves batch{{a.as_tuple()->data(), a.as_tuple()->data() + 1, b.as_tuple()->data(), b.as_tuple()->data() + 1},
                    2, 2};
  auto slab = encode_text_slab(batch, 1);
  ASSERT_TRUE(slab);
  EXPECT_EQ(*slab, u64le(2) + u64le(2) + u64le(0) + "hi");
  // Leaf 0 is a discrete value in both lanes, so asking for it as text must fail and not produce a
  // slab.
  auto wrong = encode_text_slab(batch, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(shown(wrong.error()), "encode error: expected Text leaf in batch");
}

// ---- render -------------------------------------------------------------------

TEST(WireRender, RequestsCarryAtMostOneLaneAndANonNegativeTimeout) {
  // A negative timeout becomes 0; converted directly to the unsigned field, -5 would turn into a
  // huge wait. No lane is sent as an empty index list, which keeps it distinct from lane 0.
  auto none = render_request_to_proto(std::nullopt, -5);
  EXPECT_EQ(none.env_indices_size(), 0);
  EXPECT_EQ(none.timeout_ms(), 0u);
  auto one = render_request_to_proto(3u, 250);
  ASSERT_EQ(one.env_indices_size(), 1);
  EXPECT_EQ(one.env_indices(0), 3u);
  EXPECT_EQ(one.timeout_ms(), 250u);
  EXPECT_EQ(render_request_to_proto(std::nullopt, 0).timeout_ms(), 0u);
}

TEST(WireRender, ResultsMarkFramesAsPng) {
  ks::render::RenderResult with{vec_of({0x89, 'P', 'N', 'G'})};
  auto msg = render_result_to_proto(with);
  ASSERT_TRUE(msg.has_frame());
  EXPECT_EQ(msg.frame(), bytes_of({0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(msg.format(), korvex::env::v1::RENDER_FORMAT_PNG);
  // A result without a frame leaves the field unset and the format unspecified, so a receiver can
  // tell "no frame" from an empty one.
  auto without = render_result_to_proto({});
  EXPECT_FALSE(without.has_frame());
  EXPECT_EQ(without.format(), korvex::env::v1::RENDER_FORMAT_UNSPECIFIED);
  EXPECT_EQ(render_result_from_proto(msg), with);
}

// Formats 0 and 1 keep the frame, 2 and -1 drop it without an error, and a known format can't
// create a frame that wasn't sent.
TEST(WireRender, KeepsFramesOnlyOfKnownFormats) {
  struct Case {
    int format;
    bool has_frame;
    bool kept;
  };
  for (const auto& c : {Case{0, true, true}, Case{1, true, true}, Case{2, true, false}, Case{-1, true, false},
                        Case{1, false, false}}) {
    korvex::env::v1::RenderResponse msg;
    if (c.has_frame) msg.set_frame("img");
    msg.set_format(static_cast<korvex::env::v1::RenderFormat>(c.format));
    auto r = render_result_from_proto(msg);
    EXPECT_EQ(r.frame.has_value(), c.kept) << c.format;
  }
  // A frame that is present but has no bytes must stay present: the optional holds an empty buffer
  // and isn't empty itself.
  korvex::env::v1::RenderResponse empty;
  empty.set_frame("");
  empty.set_format(korvex::env::v1::RENDER_FORMAT_PNG);
  auto r = render_result_from_proto(empty);
  ASSERT_TRUE(r.frame);
  EXPECT_TRUE(r.frame->empty());
}

}  // namespace
}  // namespace korvex_grpc::wire
