/*
 * These tests fix how strictly Protobuf bytes are decoded and how faults are worded, mostly with
 * messages written out byte by byte. Error texts name the enclosing fields from the innermost
 * outwards and end with the reason, so each test of a fault checks both the place and the cause.
 * The nesting tests build chains of messages just inside and just beyond a limit of 100 levels.
 * The last test decodes the same bytes from one string and from a gRPC buffer cut at every offset,
 * and requires the same outcome from both.
 */
#include "korvex_grpc/wire/decode.hpp"

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "korvex/core/v1/core.pb.h"
#include "korvex/model/v1/model.pb.h"
#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_grpc/wire_test_support.hpp"

namespace korvex_grpc::wire {
namespace {

using namespace testing;
namespace pb = korvex::spaces::v1;

// The first part, "decode error: ", is added when shown() renders the error; the stored message
// begins after it, as the last check in this file shows.
const std::string kPrefix = "decode error: failed to decode Protobuf message: ";

// M appears only inside the body, so callers must name the message type explicitly. An unexpected
// success returns an empty string, which also fails the caller's comparison.
template <typename M>
std::string failure(const std::string& bytes) {
  M out;
  auto r = decode_message(bytes, out);
  EXPECT_FALSE(r);
  return r ? std::string() : shown(r.error());
}

TEST(WireDecode, DecodesWellFormedMessages) {
  // 0x10 is field 2 as a varint, with value 9. 0x5A is field 11 with a length, here 2 bytes, which
  // hold field 1 = 3, the n of the discrete space.
  auto spec = decode_message_as<pb::SpaceSpec>(bytes_of({0x10, 0x09, 0x5A, 0x02, 0x08, 0x03}));
  ASSERT_TRUE(spec) << shown(spec.error());
  EXPECT_EQ(spec->dtype(), pb::DTYPE_INT64);
  EXPECT_EQ(spec->discrete().n(), 3);

  // A map entry travels as a nested message: 7 bytes with the key "a" in field 1 and the value in
  // field 2, itself a message of 2 bytes.
  auto map = decode_message_as<pb::MetaMap>(bytes_of({0x0A, 0x07, 0x0A, 0x01, 0x61, 0x12, 0x02, 0x08, 0x01}));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->entries().at("a").integer(), 1);
}

// A repeated number may arrive as one length-prefixed run (0x0A), as separate varints (0x08), or
// as both in one message; the pieces are appended in the order they arrive, giving 4, 5 each time.
TEST(WireDecode, AcceptsPackedAndUnpackedNumbersAlike) {
  auto packed = decode_message_as<pb::SpaceSpec>(bytes_of({0x0A, 0x02, 0x04, 0x05}));
  auto unpacked = decode_message_as<pb::SpaceSpec>(bytes_of({0x08, 0x04, 0x08, 0x05}));
  auto mixed = decode_message_as<pb::SpaceSpec>(bytes_of({0x08, 0x04, 0x0A, 0x01, 0x05}));
  ASSERT_TRUE(packed && unpacked && mixed);
  std::vector<std::int64_t> expected{4, 5};
  for (const auto* m : {&*packed, &*unpacked, &*mixed})
    EXPECT_EQ(std::vector<std::int64_t>(m->shape().begin(), m->shape().end()), expected);
}

TEST(WireDecode, SkipsUnknownFieldsAndGroups) {
  // PeerInfo tags 9 to 14 are unused; a newer peer may send them.
  auto peer = decode_message_as<korvex::core::v1::PeerInfo>(
      bytes_of({0x0A, 0x01, 'e', 0x4A, 0x01, 'x', 0x50, 0x07, 0x5B, 0x08, 0x01, 0x5C, 0x2A, 0x01, 'l'}));
  ASSERT_TRUE(peer) << shown(peer.error());
  EXPECT_EQ(peer->component(), "e");
  EXPECT_EQ(peer->os(), "l");
}

TEST(WireDecode, RefusesMalformedMessagesWithTheFieldsEnclosingTheFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // In "key above 32 bits" the fifth byte, 0x10, is shifted by 28 bits and gives 2^32. In "varint
  // above 64 bits" the tenth byte may add only one more bit, so 0x02 is too much. "bytes past the
  // end" claims 5 bytes with 1 left in the buffer, while "nested past its length" has the bytes
  // but reads beyond the 1 byte its parent granted, hence the different reasons. Keys that can't
  // be read give no field name, since no field is known yet.
  const std::vector<Case> cases = {
      {"shape as 64-bit", bytes_of({0x09, 1, 2, 3, 4, 5, 6, 7, 8}),
       "SpaceSpec.shape: invalid wire type: SixtyFourBit (expected Varint)"},
      {"charset not utf-8", bytes_of({0x72, 0x04, 0x1A, 0x02, 0xC3, 0x28}),
       "TextSpec.charset: SpaceSpec.spec: invalid string value: data is not UTF-8 encoded"},
      {"cut varint", bytes_of({0x08}), "SpaceSpec.shape: invalid varint"},
      {"varint above 64 bits", bytes_of({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "SpaceSpec.shape: invalid varint"},
      {"key above 32 bits", bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {"wire type 7", bytes_of({0x0F}), "invalid wire type value: 7"},
      {"tag 0", bytes_of({0x00}), "invalid tag value: 0"},
      {"bytes past the end", bytes_of({0x52, 0x05, 0x12, 0x03, 0x0A, 0x05, 0x01}),
       "UniformBounds.low: BoxSpec.bounds: SpaceSpec.spec: buffer underflow"},
      {"nested past its length", bytes_of({0x5A, 0x01, 0x08, 0x03}), "SpaceSpec.spec: delimited length exceeded"},
      {"stray end group", bytes_of({0x4C}), "unexpected end group tag"},
      {"end group of another field", bytes_of({0x4B, 0x54}), "unexpected end group tag"},
      {"box as varint", bytes_of({0x50, 0x01}), "SpaceSpec.spec: invalid wire type: Varint (expected LengthDelimited)"},
      {"dict key not utf-8", bytes_of({0xA2, 0x01, 0x03, 0x0A, 0x01, 0xFF}),
       "DictSpec.keys: SpaceSpec.spec: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<pb::SpaceSpec>(c.bytes), kPrefix + c.expected) << c.name;
}

// Members of a oneof are reported under the oneof's name, `kind`, not their own. In a map, a bad
// key names just `MetaMap.entries`, while a fault inside the value puts the value's own field in
// front; the generated entry type isn't mentioned.
TEST(WireDecode, NamesMapFieldsAndOneofsInMetadataFaults) {
  EXPECT_EQ(failure<pb::MetaValue>(bytes_of({0x1A, 0x01, 0xFF})),
            kPrefix + "MetaValue.kind: invalid string value: data is not UTF-8 encoded");
  // entries { key "a" value { text "\xFF" } }
  EXPECT_EQ(failure<pb::MetaMap>(bytes_of({0x0A, 0x08, 0x0A, 0x01, 'a', 0x12, 0x03, 0x1A, 0x01, 0xFF})),
            kPrefix + "MetaValue.kind: MetaMap.entries: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(failure<pb::MetaMap>(bytes_of({0x0A, 0x03, 0x0A, 0x01, 0xC0})),
            kPrefix + "MetaMap.entries: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(failure<korvex::core::v1::PeerInfo>(bytes_of({0x2A, 0x01, 0x80})),
            kPrefix + "PeerInfo.os: invalid string value: data is not UTF-8 encoded");
}

// A MetaValue whose innermost message lies `levels` levels below it
// (MetaList and MetaValue alternating).
pb::MetaValue nested_meta(int levels) {
  pb::MetaValue root;
  pb::MetaValue* cur = &root;
  int depth = 0;
  // Each round adds a MetaList and a MetaValue, two levels. An even count ends in a MetaValue
  // holding an integer, an odd one in an empty MetaList: 3 levels are list, value, list.
  while (depth + 2 <= levels) {
    cur = cur->mutable_list()->add_items();
    depth += 2;
  }
  if (depth < levels) {
    cur->mutable_list();
  } else {
    cur->set_integer(7);
  }
  return root;
}

TEST(WireDecode, AcceptsNestingOf100LevelsAndRefuses101) {
  auto ok = decode_message_as<pb::MetaValue>(nested_meta(100).SerializeAsString());
  ASSERT_TRUE(ok) << shown(ok.error());
  EXPECT_EQ(ok->SerializeAsString(), nested_meta(100).SerializeAsString());
  ASSERT_TRUE(decode_message_as<pb::MetaValue>(nested_meta(99).SerializeAsString()));

  std::string text = failure<pb::MetaValue>(nested_meta(101).SerializeAsString());
  // rfind with position 0 tests for a prefix. The full text would name a field for each of the 101
  // levels, so only its start and its end are compared.
  EXPECT_EQ(text.rfind(kPrefix + "MetaValue.kind: MetaList.items: MetaValue.kind: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": recursion limit reached")) << text;
}

TEST(WireDecode, MapEntriesTakeANestingLevel) {
  // The innermost MetaValue at `depth`, then a map: map, entry, value below it.
  auto with_map = [](int depth) {
    pb::MetaValue root = nested_meta(depth);
    // Follows the first list items down to the innermost MetaValue. Setting a map there replaces
    // the integer, as both belong to one oneof. `depth` must be even: an odd one ends in an empty
    // list, which the map would replace, so 97 would build the same message as 96.
    pb::MetaValue* cur = &root;
    while (cur->has_list() && cur->list().items_size() > 0) cur = cur->mutable_list()->mutable_items(0);
    (*cur->mutable_map()->mutable_entries())["k"].set_integer(1);
    return root.SerializeAsString();
  };
  // The value lands at level 99 here: map 97, entry 98, value 99.
  EXPECT_TRUE(decode_message_as<pb::MetaValue>(with_map(96)));
  // Map at 99, entry at 100: its value at 101 is one level too deep.
  std::string text = failure<pb::MetaValue>(with_map(98));
  EXPECT_EQ(text.rfind(kPrefix + "MetaMap.entries: MetaValue.kind: MetaList.items: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": recursion limit reached")) << text;
}

TEST(WireDecode, NestedSpecsShareTheSameBudget) {
  // A chain of k tuples is 2 * k + 1 levels deep: 49 tuples reach 99 and pass, 50 reach 101 and
  // fail. The count covers all message types together, not each type separately.
  auto chain = [](int tuples) {
    pb::SpaceSpec root;
    pb::SpaceSpec* cur = &root;
    for (int i = 0; i < tuples; ++i) cur = cur->mutable_tuple()->add_spaces();
    cur->mutable_discrete()->set_n(2);
    return root.SerializeAsString();
  };
  // Each tuple adds two levels (TupleSpec, SpaceSpec); the Discrete one more.
  EXPECT_TRUE(decode_message_as<pb::SpaceSpec>(chain(49)));
  std::string text = failure<pb::SpaceSpec>(chain(50));
  EXPECT_TRUE(text.ends_with("SpaceSpec.spec: recursion limit reached")) << text;
}

TEST(WireDecode, LeavesTheMessageClearedOnFailure) {
  pb::SpaceSpec out;
  out.add_shape(9);
  // The first number decodes and the second is cut off. Afterwards neither the 9 set beforehand
  // nor the decoded 1 may remain, so callers can't mistake a partial message for a result.
  ASSERT_FALSE(decode_message(bytes_of({0x08, 0x01, 0x08}), out));
  EXPECT_EQ(out.shape_size(), 0);
}

// The bytes in slices cut at the given offsets, as gRPC may hand them over.
grpc::ByteBuffer sliced(const std::string& bytes, std::vector<std::size_t> cuts) {
  // The cuts must be in ascending order and within the bytes, since cut - from is unsigned. Equal
  // neighbours are allowed and give an empty slice. Each slice copies its part, so the buffer
  // doesn't depend on `bytes` afterwards.
  std::vector<grpc::Slice> slices;
  std::size_t from = 0;
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    slices.emplace_back(bytes.data() + from, cut - from);
    from = cut;
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

TEST(WireDecode, AMessageInSlicesDecodesAsInOnePieceWhereverItIsCut) {
  namespace mpb = korvex::model::v1;
  mpb::JoinRequest good;
  // The multi-byte characters, nested messages and ten-byte varint give the cuts places to fall
  // inside a character, a length or a number, where a reader working slice by slice could go
  // wrong.
  good.set_request_id("r-\xC3\xA9t\xC3\xA9");
  auto* p = good.mutable_predict();
  p->mutable_context()->set_env_id("env");
  p->mutable_observation()->add_leaves(std::string(40, '\x01'));
  p->add_episode_info()->set_episode_id("e\xE2\x82\xAC");
  p->set_step(-1);  // a ten-byte varint
  const std::string good_bytes = good.SerializeAsString();
  std::string bad_text = good_bytes;
  // Replaces the middle byte of a three-byte character with a plain "(". The text is no longer
  // UTF-8, but its length is the same, so all enclosing length prefixes still hold and only the
  // text check can object.
  bad_text[bad_text.find("\xE2\x82\xAC") + 1] = '\x28';
  const std::string bad_string = bad_text;
  const std::string bad_wire = good_bytes + bytes_of({0x12, 0x02, 0x2A, 0x00});
  const std::string cut_short = good_bytes.substr(0, good_bytes.size() - 3);
  for (const std::string* bytes : {&good_bytes, &bad_string, &bad_wire, &cut_short}) {
    mpb::JoinRequest whole;
    // Decoding from one piece sets the reference, for failures as well as successes; the loops
    // compare against it and don't judge the bytes themselves.
    auto expected = decode_into(std::string_view(*bytes), whole);
    for (std::size_t a = 0; a <= bytes->size(); ++a) {
      // The second cut makes the middle slice empty, one byte or seven bytes long, shortened near
      // the end of the bytes. Cuts at 0 or at the end also give empty outer slices.
      for (std::size_t b : {a, std::min(a + 1, bytes->size()), std::min(a + 7, bytes->size())}) {
        grpc::ByteBuffer buffer = sliced(*bytes, {a, b});
        mpb::JoinRequest out;
        auto got = decode_into(buffer, out);
        ASSERT_EQ(got.has_value(), expected.has_value()) << "cut at " << a << ", " << b;
        if (expected) {
          EXPECT_EQ(out.SerializeAsString(), whole.SerializeAsString()) << "cut at " << a << ", " << b;
        } else {
          EXPECT_EQ(got.error(), expected.error()) << "cut at " << a << ", " << b;
        }
        // Decoding must only read the buffer: its length is unchanged even after a failure.
        EXPECT_EQ(buffer.Length(), bytes->size());
      }
    }
  }
  mpb::JoinRequest out;
  // The loops show only that both paths agree, so one error is also pinned in full; otherwise both
  // could change in the same way unnoticed.
  auto refused = decode_into(std::string_view(bad_string), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to decode Protobuf message: EpisodeInfo.episode_id: PredictRequest.episode_info: JoinRequest.kind: "
            "invalid string value: data is not UTF-8 encoded");
}

}  // namespace
}  // namespace korvex_grpc::wire
