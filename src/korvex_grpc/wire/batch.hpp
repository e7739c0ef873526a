// Batches of space values on the wire: N lanes of one spec travel in one
// SpaceValue message holding one slab per leaf (walk order), each slab that
// leaf of every lane, lane 0 first. Fixed-size leaves are N x stride bytes;
// Text leaves use a slab with a count and length header. Also the small
// conversions of render requests and results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex/env/v1/env.pb.h"
#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_grpc/error.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_grpc::wire {

using ::korvex_grpc::error::ProtocolError;

// Batches whose slabs reach this many bytes are spread over the process-wide
// data-parallel pool (by leaf, and within a large fixed-size leaf by lane on
// decode).
inline constexpr std::size_t kParallelBatchBytes = 65536;

// `Sequential` keeps all work on the calling thread whatever the size; the
// bytes and values produced are the same either way.
enum class Parallelism { Auto, Sequential };

// The leaves of every lane of a batch, lane-major: lane i's leaves in walk
// order at [i * leaf_count, (i + 1) * leaf_count).
struct BatchLeaves {
  std::vector<const korvex_spaces::SpaceValue*> leaves;
  std::size_t leaf_count = 0;
  std::size_t lanes = 0;

  const korvex_spaces::SpaceValue& at(std::size_t lane, std::size_t leaf) const {
    return *leaves[lane * leaf_count + leaf];
  }
};

// One message for N per-lane values (N = values.size(), lane order).
tl::expected<::korvex::spaces::v1::SpaceValue, ProtocolError> encode_batched_partial_values(
    std::span<const korvex_spaces::SpaceValue> values, const korvex_spaces::SpaceSpec& spec,
    Parallelism parallelism = Parallelism::Auto);
tl::expected<::korvex::spaces::v1::SpaceValue, ProtocolError> encode_batched_partial_values(
    std::span<const korvex_spaces::SpaceValue* const> values, const korvex_spaces::SpaceSpec& spec,
    Parallelism parallelism = Parallelism::Auto);

// N values in lane order. An absent message (a message field that was not
// set) gives no values at all, whatever N is; callers that expect N lanes
// use `decode_batched_values_exact`.
tl::expected<std::vector<korvex_spaces::SpaceValue>, ProtocolError> decode_batched_partial_values(
    const ::korvex::spaces::v1::SpaceValue* message, const korvex_spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism parallelism = Parallelism::Auto);

// Exactly `lanes` values: an absent message is an error unless no lane is
// expected.
tl::expected<std::vector<korvex_spaces::SpaceValue>, ProtocolError> decode_batched_values_exact(
    const ::korvex::spaces::v1::SpaceValue* message, const korvex_spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism parallelism = Parallelism::Auto);

// The slabs of a batch, one per leaf of `spec` in walk order.
tl::expected<std::vector<std::string>, ProtocolError> encode_leaf_slab(
    std::span<const korvex_spaces::SpaceValue* const> values, const korvex_spaces::SpaceSpec& spec,
    Parallelism parallelism = Parallelism::Auto);
// N values from one slab per leaf.
tl::expected<std::vector<korvex_spaces::SpaceValue>, ProtocolError> decode_leaf_slab(
    const google::protobuf::RepeatedPtrField<std::string>& slabs, const korvex_spaces::SpaceSpec& spec,
    std::size_t lanes, Parallelism parallelism = Parallelism::Auto);
// The N values of one leaf from its slab.
tl::expected<std::vector<korvex_spaces::SpaceValue>, ProtocolError> decode_leaf_column(
    std::string_view slab, const korvex_spaces::SpaceSpec& leaf_spec, std::size_t lanes,
    Parallelism parallelism = Parallelism::Auto);
// The text slab of leaf `leaf` over every lane: count, lengths, then bytes,
// integers u64 little-endian. Texts are not checked against the spec here.
tl::expected<std::string, ProtocolError> encode_text_slab(const BatchLeaves& batch, std::size_t leaf);

// Render requests and results.
::korvex::env::v1::RenderRequest render_request_to_proto(std::optional<std::uint32_t> lane, std::int64_t timeout_ms);
::korvex::env::v1::RenderResponse render_result_to_proto(const korvex_spaces::render::RenderResult& result);
// Keeps the frame only when the format is unspecified or PNG.
korvex_spaces::render::RenderResult render_result_from_proto(::korvex::env::v1::RenderResponse response);

}  // namespace korvex_grpc::wire
