// Batches of space values on the wire and render conversions.
#include "korvex_grpc/wire/batch.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/parallel.hpp"
#include "korvex_grpc/wire/internal/fail.hpp"
#include "korvex_grpc/wire/value.hpp"
#include "korvex_spaces/leaf_walk.hpp"

namespace korvex_grpc::wire {

using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceType;
using korvex_spaces::SpaceValue;

namespace {

using Values = std::vector<SpaceValue>;

// The bytes go out in the machine's own order, and read_u64 reads them back the same way, so the
// two must change together. Both the count and the lengths of a text slab are written through
// here.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[8];
  std::memcpy(buf, &v, 8);  // the platform is little-endian
  out.append(buf, 8);
}

// Copies rather than casting the pointer, since a slab gives no promise of 8-byte alignment.
// Nothing is checked here: the caller must have made sure that 8 bytes are present at p.
std::uint64_t read_u64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Runs f(i) for i in [0, n) on the pool or on this thread, and returns the
// results in index order, or the error of the first failing index.
template <typename T, typename F>
tl::expected<std::vector<T>, ProtocolError> collect(std::size_t n, bool parallel, F&& f) {
  // With parallel set, f may run on several threads at once, so it may only read shared data or
  // write to places no other index touches.
  std::vector<T> out;
  out.reserve(n);
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) {
      auto r = f(i);
      // On this thread the loop stops at the first failure, so later indices never run.
      if (!r) return tl::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  // Leaves and lanes are independent, and often so quick that waking a
  // worker would cost more than it saves.
  auto results = korvex_base::parallel_map(korvex_base::ParallelPool::global(), n, f,
                                           korvex_base::ParallelPool::Helpers::WhenSlow);
  // Results are looked at by index and not by time of completion, so when several indices fail the
  // lowest one is reported, as in the sequential branch.
  for (auto& r : results) {
    if (!r) return tl::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Lines up the leaves of all lanes in one array of pointers; no leaf is copied, so the values must
// outlive the batch. BatchLeaves::at finds a leaf by arithmetic alone, which relies on each lane
// adding exactly leaf_count pointers: with 2 leaves, lane 2's leaf 1 is at 2 * 2 + 1 = 5.
tl::expected<BatchLeaves, ProtocolError> flatten_batch(std::span<const SpaceValue* const> values,
                                                       const SpaceSpec& spec, std::size_t leaf_count) {
  BatchLeaves batch;
  batch.leaf_count = leaf_count;
  batch.lanes = values.size();
  batch.leaves.reserve(leaf_count * values.size());
  for (const SpaceValue* lane : values) {
    auto ok = korvex_spaces::flatten_into(spec, *lane, batch.leaves);
    // One lane that does not fit the spec fails the whole batch.
    if (!ok) return tl::unexpected(structural_encode(std::move(ok.error())));
  }
  return batch;
}

// The slab of a fixed-size leaf: N x stride bytes, reserved once.
tl::expected<std::string, ProtocolError> encode_fixed_slab(const BatchLeaves& batch, std::size_t leaf,
                                                           const SpaceSpec& leaf_spec) {
  auto stride = leaf_stride(leaf_spec);
  if (!stride) return tl::unexpected(std::move(stride.error()));
  std::string slab;
  // A MultiBinary stride comes from the spec alone; reserve only when the
  // lanes really hold that many bytes, so a bad value fails cleanly instead
  // of asking for memory the batch could never fill.
  bool plausible = true;
  if (leaf_spec.type() == SpaceType::MultiBinary) {
    for (std::size_t lane = 0; lane < batch.lanes && plausible; ++lane) {
      const auto* b = batch.at(lane, leaf).as_multi_binary();
      plausible = b == nullptr || b->size() == *stride;
    }
  }
  std::size_t total = 0;
  // The reservation only saves regrowth. When the product overflows it is skipped, and the loop
  // below still appends and checks lane by lane.
  if (plausible && !__builtin_mul_overflow(batch.lanes, *stride, &total)) slab.reserve(total);
  for (std::size_t lane = 0; lane < batch.lanes; ++lane) {
    std::size_t before = slab.size();
    if (auto ok = append_leaf(batch.at(lane, leaf), leaf_spec, slab); !ok) return tl::unexpected(std::move(ok.error()));
    std::size_t got = slab.size() - before;
    // The decoder finds a lane at lane * stride, with no lengths on the wire. With a stride of 12,
    // a lane that added only 8 bytes would shift every later lane by 4, so each lane's size is
    // checked as it is written.
    if (got != *stride)
      return length_fail(fmt::format("batch lane {} leaf: got {} bytes, expected stride {}", lane, got, *stride));
  }
  return slab;
}

// Flattens every lane on the calling thread first, then builds one slab per leaf, so the work is
// split by leaf and never by lane.
tl::expected<std::vector<std::string>, ProtocolError> encode_slabs(std::span<const SpaceValue* const> values,
                                                                   const SpaceSpec& spec, Parallelism parallelism) {
  const auto specs = korvex_spaces::leaf_specs(spec);
  auto batch = flatten_batch(values, spec, specs.size());
  if (!batch) return tl::unexpected(std::move(batch.error()));

  // Estimates the fixed-size bytes of the batch to choose between pool and calling thread. Strides
  // of 400 and 112 make 512 bytes a lane: 128 lanes give 65536 and reach the threshold, 127 give
  // 65024 and do not.
  std::size_t per_lane = 0;
  bool overflow = false;
  for (const SpaceSpec* s : specs) {
    auto stride = leaf_stride(*s);
    // A leaf whose stride cannot be had adds nothing to the estimate. Its error is not lost:
    // unless the leaf is Text, encode_fixed_slab asks for the stride again and returns it.
    if (stride) overflow |= __builtin_add_overflow(per_lane, *stride, &per_lane);
  }
  std::size_t estimate = 0;
  // An overflow in either step means a size beyond what size_t can hold, so it counts as large
  // instead of trusting the wrapped number.
  overflow |= __builtin_mul_overflow(per_lane, values.size(), &estimate);
  // A single leaf is a single task, which leaves nothing to share out.
  const bool parallel = parallelism == Parallelism::Auto && specs.size() != 1 &&
                        (overflow || estimate >= kParallelBatchBytes);

  // The tasks share the batch and the specs for reading only, and each one fills a slab of its
  // own.
  return collect<std::string>(specs.size(), parallel, [&](std::size_t leaf) -> tl::expected<std::string, ProtocolError> {
    const SpaceSpec& leaf_spec = *specs[leaf];
    if (leaf_spec.type() == SpaceType::Text) return encode_text_slab(*batch, leaf);
    return encode_fixed_slab(*batch, leaf, leaf_spec);
  });
}

// Reads the layout encode_text_slab writes. For the lanes "ab" and "c" the slab is the count 2,
// the lengths 2 and 1, then "abc", 27 bytes in all: pos starts at 24, moves to 26, and ends at 27.
tl::expected<Values, ProtocolError> decode_text_column(std::string_view slab, std::size_t lanes) {
  if (slab.size() < 8) return length_fail("text slab header truncated");
  std::uint64_t count = read_u64(slab.data());
  if (count != lanes) return length_fail(fmt::format("text slab count {} != N {}", count, lanes));
  // Dividing avoids the overflow that 8 * lanes could have, and the size check above keeps the
  // subtraction from wrapping. Once this holds, the start of the body lies within the slab and the
  // reservation below is bounded by the slab's real size.
  if (lanes > (slab.size() - 8) / 8) return length_fail("text slab header truncated");
  const char* lengths = slab.data() + 8;
  std::size_t pos = 8 + 8 * lanes;
  Values out;
  out.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    std::uint64_t len = read_u64(lengths + 8 * i);
    std::size_t end = 0;
    // The length comes off the wire and may be any 64-bit number; a wrapped sum would look small
    // and pass the bounds check that follows.
    if (__builtin_add_overflow(pos, len, &end)) return decode_fail("text length overflow");
    if (end > slab.size()) return length_fail("text slab body truncated");
    auto text = decode_utf8(korvex_spaces::as_byte_span(slab.substr(pos, len)));
    if (!text) return tl::unexpected(std::move(text.error()));
    out.push_back(SpaceValue::text(std::move(*text)));
    pos = end;
  }
  // The lengths must account for every byte of the body. With no lanes, the only valid slab is the
  // 8-byte count of zero.
  if (pos != slab.size()) return length_fail("trailing bytes in text slab");
  return out;
}

// A Box slab already is the batch: its bytes go once into one storage (cut by
// lane over the pool when large) and each lane is a view of its rows, so the
// lanes joined into a batch again need no copy.
tl::expected<Values, ProtocolError> decode_box_column(korvex_spaces::ByteSpan bytes, const SpaceSpec& leaf_spec,
                                                      std::size_t lanes, std::size_t stride, bool parallel) {
  korvex_spaces::Storage storage;
  if (parallel) {
    // Sized in full before the tasks start, so it never reallocates under them, and each task
    // writes only its own stride bytes.
    std::vector<std::uint8_t> buffer(bytes.size());
    // The bool carries no information; collect needs some value type for its results.
    auto copied = collect<bool>(lanes, true, [&](std::size_t lane) -> tl::expected<bool, ProtocolError> {
      std::memcpy(buffer.data() + lane * stride, bytes.data() + lane * stride, stride);
      return true;
    });
    if (!copied) return tl::unexpected(std::move(copied.error()));
    storage = korvex_spaces::Storage::adopt(std::move(buffer));
  } else {
    storage = korvex_spaces::Storage::from_slice(bytes);
  }
  Values out;
  out.reserve(lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    // The last argument is the lane's place in the shared storage in bytes: with a stride of 16,
    // lane 3 starts at 48.
    auto t = korvex_spaces::Tensor::from_storage(storage, leaf_spec.dtype, leaf_spec.shape, std::nullopt,
                                                 lane * stride);
    if (!t) return decode_fail(fmt::format("invalid box payload: {}", korvex_spaces::to_string(t.error())));
    out.push_back(SpaceValue::tensor(std::move(*t)));
  }
  return out;
}

tl::expected<Values, ProtocolError> decode_fixed_column(std::string_view slab, const SpaceSpec& leaf_spec,
                                                       std::size_t lanes, Parallelism parallelism) {
  auto stride = leaf_stride(leaf_spec);
  if (!stride) return tl::unexpected(std::move(stride.error()));
  std::size_t expected = 0;
  if (__builtin_mul_overflow(lanes, *stride, &expected)) return decode_fail("slab size overflow");
  // The size must match exactly, neither short nor long. Everything after this relies on it: each
  // lane's range of stride bytes is then within the slab.
  if (slab.size() != expected)
    return length_fail(fmt::format("slab: got {} bytes, expected {} lanes * {}", slab.size(), lanes, *stride));
  const auto bytes = korvex_spaces::as_byte_span(slab);
  // Leaves with no bytes and batches of one lane stay on this thread, as there is nothing to
  // divide. A stride of 64 goes to the pool from 1024 lanes on.
  const bool parallel =
      parallelism == Parallelism::Auto && *stride != 0 && lanes >= 2 && slab.size() >= kParallelBatchBytes;
  // A Box with a zero stride has no bytes to share, so its lanes are decoded one by one below.
  if (leaf_spec.type() == SpaceType::Box && *stride != 0)
    return decode_box_column(bytes, leaf_spec, lanes, *stride, parallel);
  return collect<SpaceValue>(lanes, parallel, [&](std::size_t lane) {
    return decode_leaf(bytes.subspan(lane * *stride, *stride), leaf_spec);
  });
}

}  // namespace

// The first loop both adds up the text sizes and proves that every lane holds Text. The two later
// loops dereference as_text() without a check and depend on it.
tl::expected<std::string, ProtocolError> encode_text_slab(const BatchLeaves& batch, std::size_t leaf) {
  std::size_t body = 0;
  for (std::size_t lane = 0; lane < batch.lanes; ++lane) {
    const std::string* s = batch.at(lane, leaf).as_text();
    if (s == nullptr) return encode_fail("expected Text leaf in batch");
    body += s->size();
  }
  std::string slab;
  slab.reserve(8 + 8 * batch.lanes + body);
  append_u64(slab, batch.lanes);
  // All lengths come before any text, so a reader can work out where each text starts without
  // scanning the body.
  for (std::size_t lane = 0; lane < batch.lanes; ++lane) append_u64(slab, batch.at(lane, leaf).as_text()->size());
  for (std::size_t lane = 0; lane < batch.lanes; ++lane) slab.append(*batch.at(lane, leaf).as_text());
  return slab;
}

tl::expected<std::vector<std::string>, ProtocolError> encode_leaf_slab(std::span<const SpaceValue* const> values,
                                                                       const SpaceSpec& spec, Parallelism parallelism) {
  return encode_slabs(values, spec, parallelism);
}

tl::expected<::korvex::spaces::v1::SpaceValue, ProtocolError> encode_batched_partial_values(
    std::span<const SpaceValue* const> values, const SpaceSpec& spec, Parallelism parallelism) {
  auto slabs = encode_slabs(values, spec, parallelism);
  if (!slabs) return tl::unexpected(std::move(slabs.error()));
  ::korvex::spaces::v1::SpaceValue out;
  auto* leaves = out.mutable_leaves();
  leaves->Reserve(static_cast<int>(slabs->size()));
  // Slabs carry no leaf name or number; their position in the message is the only link to the
  // leaf, so the order must stay that of the spec's leaves.
  for (auto& slab : *slabs) leaves->Add(std::move(slab));
  return out;
}

tl::expected<::korvex::spaces::v1::SpaceValue, ProtocolError> encode_batched_partial_values(
    std::span<const SpaceValue> values, const SpaceSpec& spec, Parallelism parallelism) {
  std::vector<const SpaceValue*> lanes;
  lanes.reserve(values.size());
  for (const auto& v : values) lanes.push_back(&v);
  // The explicit span type picks the overload taking pointers. The pointers refer to the caller's
  // values and are used only during this call.
  return encode_batched_partial_values(std::span<const SpaceValue* const>(lanes), spec, parallelism);
}

tl::expected<Values, ProtocolError> decode_leaf_column(std::string_view slab, const SpaceSpec& leaf_spec,
                                                       std::size_t lanes, Parallelism parallelism) {
  // The parallelism choice is not passed on for Text: where a text starts depends on all the
  // lengths before it, so the lanes are read in order.
  if (leaf_spec.type() == SpaceType::Text) return decode_text_column(slab, lanes);
  return decode_fixed_column(slab, leaf_spec, lanes, parallelism);
}

tl::expected<Values, ProtocolError> decode_leaf_slab(const google::protobuf::RepeatedPtrField<std::string>& slabs,
                                                     const SpaceSpec& spec, std::size_t lanes,
                                                     Parallelism parallelism) {
  const auto specs = korvex_spaces::leaf_specs(spec);
  if (static_cast<std::size_t>(slabs.size()) != specs.size())
    return length_fail(fmt::format("got {} leaf slabs, spec expects {}", slabs.size(), specs.size()));

  std::size_t total = 0;
  for (const auto& s : slabs) total += s.size();
  // This decides only the split by leaf. The choice is also handed to each column, so a large
  // fixed-size leaf may enter the pool again from inside one of these tasks.
  const bool parallel = parallelism == Parallelism::Auto && specs.size() >= 2 && total >= kParallelBatchBytes;
  auto columns = collect<Values>(specs.size(), parallel, [&](std::size_t leaf) {
    return decode_leaf_column(slabs.Get(static_cast<int>(leaf)), *specs[leaf], lanes, parallelism);
  });
  if (!columns) return tl::unexpected(std::move(columns.error()));

  // A spec that is its own single leaf needs no assembly.
  if (spec.type() != SpaceType::Dict && spec.type() != SpaceType::Tuple) return std::move(columns->front());

  Values out;
  out.reserve(lanes);
  // Turns columns into lanes: value i of every column makes up lane i. Each decoder returns
  // exactly `lanes` values or an error, so the index is in range, and each value is moved out
  // once. A spec without leaves still yields one value per lane.
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    Values leaves;
    leaves.reserve(specs.size());
    for (auto& column : *columns) leaves.push_back(std::move(column[lane]));
    auto value = korvex_spaces::assemble_value(spec, std::move(leaves));
    if (!value) return tl::unexpected(structural_decode(std::move(value.error())));
    out.push_back(std::move(*value));
  }
  return out;
}

tl::expected<Values, ProtocolError> decode_batched_partial_values(const ::korvex::spaces::v1::SpaceValue* message,
                                                                  const SpaceSpec& spec, std::size_t lanes,
                                                                  Parallelism parallelism) {
  if (message == nullptr) return Values{};
  // A message that is present but holds no slabs is not treated as absent: it goes through the
  // slab count check and fails if the spec has leaves.
  return decode_leaf_slab(message->leaves(), spec, lanes, parallelism);
}

tl::expected<Values, ProtocolError> decode_batched_values_exact(const ::korvex::spaces::v1::SpaceValue* message,
                                                                const SpaceSpec& spec, std::size_t lanes,
                                                                Parallelism parallelism) {
  if (message == nullptr) {
    if (lanes == 0) return Values{};
    return length_fail(fmt::format("batched value is absent; expected {} lanes", lanes));
  }
  auto values = decode_leaf_slab(message->leaves(), spec, lanes, parallelism);
  // The count is compared only on success; a decoding error passes through unchanged.
  if (values && values->size() != lanes)
    return length_fail(fmt::format("batched value holds {} lanes; expected {}", values->size(), lanes));
  return values;
}

::korvex::env::v1::RenderRequest render_request_to_proto(std::optional<std::uint32_t> lane, std::int64_t timeout_ms) {
  ::korvex::env::v1::RenderRequest out;
  // Without a lane the index list stays empty; lane 0 is sent as an explicit entry, so the two
  // remain distinct.
  if (lane) out.add_env_indices(*lane);
  // The wire field is unsigned: a plain cast would turn -1 into the largest 64-bit number, so
  // negative timeouts are sent as 0.
  out.set_timeout_ms(timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0);
  return out;
}

::korvex::env::v1::RenderResponse render_result_to_proto(const korvex_spaces::render::RenderResult& result) {
  ::korvex::env::v1::RenderResponse out;
  // Without a frame both fields stay unset, so the receiver can tell a missing frame from an empty
  // one.
  if (result.frame) {
    out.set_frame(std::string(result.frame->begin(), result.frame->end()));
    out.set_format(::korvex::env::v1::RENDER_FORMAT_PNG);
  }
  return out;
}

korvex_spaces::render::RenderResult render_result_from_proto(::korvex::env::v1::RenderResponse response) {
  korvex_spaces::render::RenderResult out;
  // Unsigned, so that a negative number from the wire becomes a large one and fails the single
  // comparison below.
  auto format = static_cast<std::uint32_t>(response.format());
  if (response.has_frame() && format <= 1) {
    const std::string& frame = response.frame();
    out.frame = korvex_spaces::Bytes(frame.begin(), frame.end());
  }
  return out;
}

}  // namespace korvex_grpc::wire
