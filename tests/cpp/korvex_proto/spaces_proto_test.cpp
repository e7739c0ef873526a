// Wire form of space specs, values and metadata: round trips and the fixed
// byte forms peers rely on.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "korvex/spaces/v1/spaces.pb.h"
#include "wire_test_support.hpp"

namespace {

using namespace korvex::spaces::v1;
using korvex_proto_test::decode;
using korvex_proto_test::decodes;
using korvex_proto_test::record;
using korvex_proto_test::round_trips;
using korvex_proto_test::wire;

// The shape 2 x 3 has six elements of four bytes each as float32, which is why both bounds are 24
// bytes long.
SpaceSpec box_spec() {
  SpaceSpec s;
  s.add_shape(2);
  s.add_shape(3);
  s.set_dtype(DTYPE_FLOAT32);
  auto* b = s.mutable_box()->mutable_elementwise();
  b->set_low(std::string(24, '\x01'));
  b->set_high(std::string(24, '\x7f'));
  return s;
}

SpaceSpec every_kind() {
  SpaceSpec root;
  root.set_dtype(DTYPE_UNSPECIFIED);
  auto* dict = root.mutable_dict();
  // Keys and spaces are parallel lists: each call appends one to both, so the key at an index
  // names the space at that index. The returned pointer refers to the space inside the dict, so
  // callers fill it in place.
  auto add = [&](const std::string& key) {
    dict->add_keys(key);
    return dict->add_spaces();
  };
  *add("box") = box_spec();
  auto* uniform = add("uniform")->mutable_box()->mutable_uniform();
  // The explicit length is needed because the first byte is zero, and a plain literal would be cut
  // to an empty string.
  uniform->set_low(std::string("\x00\x00\x80\xbf", 4));
  uniform->set_high(std::string("\x00\x00\x80\x3f", 4));
  add("unbounded")->mutable_box()->set_unbounded(true);
  auto* discrete = add("discrete");
  discrete->set_dtype(DTYPE_INT64);
  discrete->mutable_discrete()->set_n(5);
  discrete->mutable_discrete()->set_start(-2);
  auto* mb = add("multi_binary");
  mb->add_shape(8);
  mb->set_dtype(DTYPE_INT8);
  // This space has no settings of its own, so the call is only there to select the oneof member.
  // Without it the spec would have no kind.
  mb->mutable_multi_binary();
  auto* md = add("multi_discrete");
  md->add_shape(3);
  md->set_dtype(DTYPE_INT64);
  for (int n : {2, 3, 4}) md->mutable_multi_discrete()->add_nvec(n);
  auto* text = add("text")->mutable_text();
  text->set_min_length(1);
  text->set_max_length(12);
  // The last character takes two bytes in UTF-8, so the trip also covers text outside ASCII.
  text->set_charset("abcé");
  auto* tuple = add("tuple")->mutable_tuple();
  tuple->add_spaces()->mutable_discrete()->set_n(2);
  tuple->add_spaces();  // unspecified kind
  return root;
}

TEST(SpacesWire, SpecOfEveryKindRoundTrips) {
  EXPECT_TRUE(round_trips(every_kind()));
  EXPECT_TRUE(round_trips(box_spec()));
}

TEST(SpacesWire, ValuesAndMetadataRoundTrip) {
  SpaceValue v;
  v.add_leaves(std::string("\x00\x01\x02\xff", 4));
  // An empty element of a repeated field is still written, as a tag with length zero, so the list
  // keeps its three leaves and their positions.
  v.add_leaves("");
  v.add_leaves(std::string(1000, '\x80'));
  EXPECT_TRUE(round_trips(v));

  MetaMap m;
  auto& e = *m.mutable_entries();
  e["int"].set_integer(-7);
  e["float"].set_number(2.5);
  e["text"].set_text("héllo");
  // A oneof member remembers that it was set, so false here differs from a value with no kind.
  e["bool"].set_bool_(false);
  e["bytes"].set_bytes(std::string("\x00\xff", 2));
  // Indexing alone inserts the entry, leaving its value without any kind.
  e["null"];
  auto* list = e["list"].mutable_list();
  list->add_items()->set_integer(1);
  list->add_items();
  (*list->add_items()->mutable_map()->mutable_entries())["inner"].set_text("x");
  // Key and value are both at their defaults, yet the entry itself must survive.
  e[""].set_integer(0);
  EXPECT_TRUE(round_trips(m));
}

TEST(SpacesWire, DiscreteSpecHasItsFixedBytes) {
  // A key byte is field number * 8 + wire type. 0x10 is field 2 as a varint, giving dtype 9. 0x5A
  // is field 11 with a length, here two bytes, and inside it 0x08 0x03 sets n to 3. The start
  // value is absent and so reads as 0, and it is left out again on encoding.
  auto spec = decode<SpaceSpec>(wire({0x10, 0x09, 0x5A, 0x02, 0x08, 0x03}));
  EXPECT_EQ(spec.shape_size(), 0);
  EXPECT_EQ(spec.dtype(), DTYPE_INT64);
  ASSERT_EQ(spec.spec_case(), SpaceSpec::kDiscrete);
  EXPECT_EQ(spec.discrete().n(), 3);
  EXPECT_EQ(spec.discrete().start(), 0);
  EXPECT_EQ(spec.SerializeAsString(), wire({0x10, 0x09, 0x5A, 0x02, 0x08, 0x03}));
}

TEST(SpacesWire, EmptyOneofMembersAreStillWritten) {
  // 0x0A 0x01 0x04 is the packed shape with the single value 4, and 0x62 0x00 is field 12 with
  // length zero. Those last two bytes are all that marks the spec as multi-binary, so the encoder
  // must not drop them.
  auto spec = decode<SpaceSpec>(wire({0x0A, 0x01, 0x04, 0x10, 0x06, 0x62, 0x00}));
  ASSERT_EQ(spec.shape_size(), 1);
  EXPECT_EQ(spec.shape(0), 4);
  EXPECT_EQ(spec.dtype(), DTYPE_INT8);
  EXPECT_EQ(spec.spec_case(), SpaceSpec::kMultiBinary);
  EXPECT_EQ(spec.SerializeAsString(), wire({0x0A, 0x01, 0x04, 0x10, 0x06, 0x62, 0x00}));

  // A plain bool would be omitted when false. As a oneof member it is written, and the decoder can
  // tell "unbounded is false" from "no bounds given".
  BoxSpec unbounded_false;
  unbounded_false.set_unbounded(false);
  EXPECT_EQ(unbounded_false.SerializeAsString(), wire({0x08, 0x00}));
  auto back = decode<BoxSpec>(wire({0x08, 0x00}));
  EXPECT_EQ(back.bounds_case(), BoxSpec::kUnbounded);
  EXPECT_FALSE(back.unbounded());

  SpaceSpec holding;
  *holding.mutable_box() = unbounded_false;
  EXPECT_EQ(holding.SerializeAsString(), wire({0x52, 0x02, 0x08, 0x00}));

  // On its own an empty BoxSpec encodes to nothing, but as a member of the spec it still costs a
  // tag and a zero length. This keeps a box without bounds distinct from a spec without a kind.
  SpaceSpec empty_box;
  empty_box.mutable_box();
  EXPECT_EQ(BoxSpec().SerializeAsString(), "");
  EXPECT_EQ(empty_box.SerializeAsString(), wire({0x52, 0x00}));
  auto decoded = decode<SpaceSpec>(wire({0x52, 0x00}));
  EXPECT_EQ(decoded.spec_case(), SpaceSpec::kBox);
  EXPECT_EQ(decoded.box().bounds_case(), BoxSpec::BOUNDS_NOT_SET);

  SpaceSpec zero_discrete;
  zero_discrete.mutable_discrete();
  EXPECT_EQ(zero_discrete.SerializeAsString(), wire({0x5A, 0x00}));
}

TEST(SpacesWire, DefaultsEncodeToNothing) {
  EXPECT_EQ(SpaceSpec().SerializeAsString(), "");
  // An empty buffer is a valid message in which each field has its default, so decoding it must
  // succeed.
  auto spec = decode<SpaceSpec>("");
  EXPECT_EQ(spec.dtype(), DTYPE_UNSPECIFIED);
  EXPECT_EQ(spec.spec_case(), SpaceSpec::SPEC_NOT_SET);
  EXPECT_EQ(MetaValue().SerializeAsString(), "");
  EXPECT_EQ(decode<MetaValue>("").kind_case(), MetaValue::KIND_NOT_SET);
}

TEST(SpacesWire, MetaMapEntryHasItsFixedBytes) {
  // The outer record is seven bytes long: 0x0A 0x01 0x61 is the key "a", and 0x12 0x02 0x08 0x01
  // is a value holding the integer 1. One entry is used because protobuf does not fix the order in
  // which map entries are written, so bytes can be compared only for a single one.
  const std::string bytes = wire({0x0A, 0x07, 0x0A, 0x01, 0x61, 0x12, 0x02, 0x08, 0x01});
  auto map = decode<MetaMap>(bytes);
  ASSERT_EQ(map.entries().size(), 1u);
  EXPECT_EQ(map.entries().at("a").integer(), 1);
  EXPECT_EQ(map.SerializeAsString(), bytes);
}

TEST(SpacesWire, MapEntriesWithoutKeyOrValueDecodeToDefaults) {
  auto key_only = decode<MetaMap>(wire({0x0A, 0x03, 0x0A, 0x01, 0x61}));
  ASSERT_EQ(key_only.entries().count("a"), 1u);
  EXPECT_EQ(key_only.entries().at("a").kind_case(), MetaValue::KIND_NOT_SET);

  // With neither part present, the entry still counts and lands under the empty key.
  auto empty_entry = decode<MetaMap>(wire({0x0A, 0x00}));
  ASSERT_EQ(empty_entry.entries().count(""), 1u);
  EXPECT_EQ(empty_entry.entries().at("").kind_case(), MetaValue::KIND_NOT_SET);

  // Whatever form the encoder picks for a null entry, it decodes the same.
  MetaMap null_entry;
  (*null_entry.mutable_entries())["a"];
  EXPECT_TRUE(round_trips(null_entry));
}

TEST(SpacesWire, RepeatedMapKeyKeepsTheLastValue) {
  std::string first = record("\x0A", wire({0x0A, 0x01, 0x6B, 0x12, 0x02, 0x08, 0x01}));
  std::string second = record("\x0A", wire({0x0A, 0x01, 0x6B, 0x12, 0x02, 0x08, 0x02}));
  // Both records carry the key "k" (0x6B), with the values 1 and 2. A map field is a repeated
  // record on the wire, so duplicates are legal and the later one replaces the earlier.
  auto map = decode<MetaMap>(first + second);
  ASSERT_EQ(map.entries().size(), 1u);
  EXPECT_EQ(map.entries().at("k").integer(), 2);
}

TEST(SpacesWire, ShapeAcceptsPackedAndUnpackedInAnyMix) {
  auto unpacked = decode<SpaceSpec>(wire({0x08, 0x04, 0x08, 0x05}));
  auto packed = decode<SpaceSpec>(wire({0x0A, 0x02, 0x04, 0x05}));
  // 0x08 introduces one shape value and 0x0A a packed run. Here 4 comes alone, 5 in a run of one
  // byte and 6 alone again, and they must append in wire order.
  auto mixed = decode<SpaceSpec>(wire({0x08, 0x04, 0x0A, 0x01, 0x05, 0x08, 0x06}));
  ASSERT_EQ(unpacked.shape_size(), 2);
  EXPECT_EQ(unpacked.shape(1), 5);
  EXPECT_TRUE(korvex_proto_test::same_message(unpacked, packed));
  ASSERT_EQ(mixed.shape_size(), 3);
  EXPECT_EQ(mixed.shape(0), 4);
  EXPECT_EQ(mixed.shape(1), 5);
  EXPECT_EQ(mixed.shape(2), 6);
}

TEST(SpacesWire, ShapeWithWrongWireTypeIsNotTakenAsShape) {
  // gRPC C++'s protobuf keeps a known field of the wrong wire type aside as an
  // unknown field instead of refusing the message; it never becomes the shape.
  SpaceSpec spec;
  (void)spec.ParseFromString(wire({0x09, 1, 0, 0, 0, 0, 0, 0, 0}));
  // 0x09 is field 1 announced as a 64-bit value, followed by eight bytes. The parse result is
  // discarded because the rule under test is only that nothing enters the shape.
  EXPECT_EQ(spec.shape_size(), 0);
}

TEST(SpacesWire, NegativeIntegersSurviveAsTenByteVarints) {
  SpaceSpec spec;
  // Negative numbers are sign-extended to 64 bits, and at seven bits per byte that takes ten
  // bytes.
  spec.mutable_discrete()->set_n(-1);
  EXPECT_EQ(spec.discrete().SerializeAsString().size(), 11u);  // key + ten bytes
  spec.mutable_discrete()->set_start(-9);
  EXPECT_TRUE(round_trips(spec));

  SpaceSpec md;
  md.mutable_multi_discrete()->add_nvec(-3);
  EXPECT_TRUE(round_trips(md));
  SpaceSpec text;
  text.mutable_text()->set_min_length(-1);
  // The lowest 64-bit value checks that the field keeps its full range.
  text.mutable_text()->set_max_length(std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(round_trips(text));
}

TEST(SpacesWire, UnknownDtypeNumbersDecodeAndSurvive) {
  for (int number : {13, -1, 1000}) {
    SpaceSpec spec;
    spec.set_dtype(static_cast<DType>(number));
    auto back = decode<SpaceSpec>(spec.SerializeAsString());
    // The number stays in the field itself even when the enum has no name for it, so code that
    // switches on dtype() must expect values outside the named ones.
    EXPECT_EQ(static_cast<int>(back.dtype()), number);
    EXPECT_EQ(back.SerializeAsString(), spec.SerializeAsString());
  }
  // -1 travels as a sign-extended ten-byte varint.
  auto minus_one = decode<SpaceSpec>(wire({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(static_cast<int>(minus_one.dtype()), -1);
}

TEST(SpacesWire, LaterOneofMemberWinsAndSameMembersMerge) {
  // discrete {n 3} then tuple {}: the tuple wins.
  auto replaced = decode<SpaceSpec>(wire({0x5A, 0x02, 0x08, 0x03, 0xAA, 0x01, 0x00}));
  // 0xAA 0x01 is a two-byte key: 21 * 8 + 2 = 170 does not fit in seven bits. The empty tuple
  // after it has length zero and still displaces the discrete spec.
  EXPECT_EQ(replaced.spec_case(), SpaceSpec::kTuple);
  // discrete {n 3, start 1} then discrete {start 7}: n stays, start overridden.
  auto merged = decode<SpaceSpec>(wire({0x5A, 0x04, 0x08, 0x03, 0x10, 0x01, 0x5A, 0x02, 0x10, 0x07}));
  // Two records of the same member merge field by field, so a sender cannot reset n by leaving it
  // out of the second record.
  ASSERT_EQ(merged.spec_case(), SpaceSpec::kDiscrete);
  EXPECT_EQ(merged.discrete().n(), 3);
  EXPECT_EQ(merged.discrete().start(), 7);
}

TEST(SpacesWire, UnknownFieldsOfAnyWireTypeAreSkipped) {
  // Tags 3 (varint), 5 (64-bit), 6 (length-delimited), 7 (group) and 15 (32-bit) are unused.
  std::string bytes = wire({0x18, 0x2A, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x32, 0x01, 0x00, 0x3B, 0x08, 0x01, 0x3C,
                            0x7D, 1, 2, 3, 4, 0x10, 0x02});
  // The buffer ends with 0x10 0x02, a known field. Reading dtype correctly shows that the parser
  // skipped exactly the right number of bytes for each unknown field before it.
  auto spec = decode<SpaceSpec>(bytes);
  EXPECT_EQ(spec.dtype(), DTYPE_UINT8);
  EXPECT_EQ(spec.shape_size(), 0);
}

TEST(SpacesWire, NonUtf8TextIsRefused) {
  // 0xC3 opens a two-byte UTF-8 character, but 0x28 cannot continue one.
  EXPECT_FALSE(decodes<MetaValue>(wire({0x1A, 0x02, 0xC3, 0x28})));
  // Nested: the bad text inside a map entry inside a list refuses the whole message.
  std::string value = record("\x1A", wire({0xFF}));
  // The bad text becomes the value (0x12) of the entry with key "a", so the check has to reach
  // below the top-level message.
  std::string entry = record("\x0A", wire({0x0A, 0x01, 0x61}) + record("\x12", value));
  EXPECT_FALSE(decodes<MetaMap>(entry));
  // 0x72 is field 14, the text space, and 0x1A its field 3, the charset. A lone 0x80 is a
  // continuation byte with nothing to continue.
  std::string charset = record("\x72", record("\x1A", wire({0x80})));
  EXPECT_FALSE(decodes<SpaceSpec>(charset));
  // Bytes fields take any bytes.
  EXPECT_TRUE(decodes<MetaValue>(wire({0x2A, 0x02, 0xC3, 0x28})));
}

TEST(SpacesWire, MalformedBuffersAreRefusedWhole) {
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x10})));                       // varint cut off
  // This varint runs to eleven bytes, one more than the ten a 64-bit value can need.
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x0A, 0x05, 0x01})));           // length past the end
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x5A, 0x02, 0x08, 0x03, 0x5A})));  // key without payload
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x5A, 0x01, 0x08, 0x03})));     // nested record overruns its length
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x00, 0x00})));                 // field number 0
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x1E})));                       // wire type 6
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x1F})));                       // wire type 7
  EXPECT_FALSE(decodes<SpaceSpec>(wire({0x1C})));                       // end group without a start
}

std::string nested_meta(int levels) {
  // Innermost first: MetaList.items (0x0A) wraps a MetaValue, MetaValue.list
  // (0x32) wraps a MetaList; an even count gives an outermost MetaValue.
  std::string bytes;
  // Each pass wraps the previous bytes as the payload of a new record. Two levels give 0x0A 0x00
  // and then 0x32 0x02 0x0A 0x00, a value whose list holds one empty item. An odd count ends on a
  // MetaList, so the caller must decode with the type that fits the parity.
  for (int d = 0; d < levels; ++d) bytes = record(d % 2 == 0 ? "\x0A" : "\x32", bytes);
  return bytes;
}

TEST(SpacesWire, NestingDeeperThanOneHundredLevelsIsRefused) {
  // Protobuf's default recursion limit is 100. Even counts are decoded as MetaValue and odd ones
  // as MetaList, so 100 is the deepest accepted nesting here and 101 the first refused.
  EXPECT_TRUE(decodes<MetaValue>(nested_meta(100)));
  EXPECT_TRUE(decodes<MetaList>(nested_meta(99)));
  EXPECT_FALSE(decodes<MetaList>(nested_meta(101)));
  EXPECT_FALSE(decodes<MetaValue>(nested_meta(102)));
}

TEST(SpacesWire, NaNNumberIsCarriedUnchanged) {
  MetaValue v;
  v.set_number(std::nan(""));
  auto back = decode<MetaValue>(v.SerializeAsString());
  // NaN never equals itself, so comparing the two numbers would fail even after a perfect trip.
  EXPECT_TRUE(std::isnan(back.number()));
  // Negative zero compares equal to zero, so only the sign bit shows whether it was kept.
  v.set_number(-0.0);
  EXPECT_TRUE(std::signbit(decode<MetaValue>(v.SerializeAsString()).number()));
}

}  // namespace
