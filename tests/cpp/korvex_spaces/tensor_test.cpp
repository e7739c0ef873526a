/*
 * Exercises tensors as views, made of a shape, optional strides and a byte offset, over shared
 * byte storage. Inputs are usually filled with consecutive byte values, so a gathered result shows
 * directly which storage bytes were read and in what order. The tests go from storage through
 * construction and layout to reshape, stack and unstack, and finally equality and the debug text.
 * A recurring question is whether an operation shares its source buffer or makes a packed copy,
 * answered by comparing buffers, pointers and offsets. Refusals are compared by their full
 * message, which also fixes which of several problems is reported first.
 */
#include "korvex_spaces/tensor.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace ks = korvex_spaces;
using ks::DType;
using ks::Storage;
using ks::Tensor;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The byte counter wraps after 255, so long buffers repeat the pattern every 256 bytes.
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Returns the elements in row-major order as an independent copy. The local b keeps the bytes
// alive while the span is being copied.
std::vector<std::uint8_t> packed(const Tensor& t) {
  auto b = t.to_contiguous_bytes();
  return {b.span().begin(), b.span().end()};
}

bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// Returns the error text of a result that should have failed. A success is recorded as a failure
// and returned as a marker string, so error() is not called on a result holding a value.
template <typename T>
std::string err(const ks::Tensor::Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<ok>") : ks::to_string(r.error());
}

// Builds a packed tensor whose elements are 0, 1, 2 and so on. With one-byte elements the extent
// product is also the byte count, and starting from 1 gives an empty shape its single element.
// Extents must not be negative, as they are cast to unsigned.
Tensor u8(const Shape& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) n *= static_cast<std::uint64_t>(d);
  return *Tensor::from_slice(iota_bytes(n), shape, DType::Uint8);
}

// ---- storage ---------------------------------------------------------------

TEST(Storage, SystemFilledDataStartsOn64ByteBoundary) {
  // The lengths surround the 64-byte boundary, and 0 is included because an empty storage must
  // also report an aligned start.
  for (std::size_t len : {0u, 1u, 3u, 63u, 64u, 65u, 1000u}) {
    auto bytes = iota_bytes(len);
    Storage s = Storage::from_slice(bytes);
    EXPECT_TRUE(aligned64(s.as_slice().data())) << len;
    EXPECT_EQ(s.form(), Storage::Form::Aligned);
    ASSERT_EQ(s.size(), len);
    EXPECT_EQ(std::vector<std::uint8_t>(s.as_slice().begin(), s.as_slice().end()), bytes);
  }
}

// The requested length fixes the size of the storage regardless of how much the callback appends.
// Three bytes into a length of 6 leave three zeros behind them, and five bytes into a length of 2
// keep the first two, 7 and 8.
TEST(Storage, AlignedWithZeroesWhatTheFillLeavesUnwrittenAndCutsOverruns) {
  Storage short_fill = Storage::aligned_with(6, [](ks::ByteAppender& out) { out.append(iota_bytes(3, 1)); });
  EXPECT_EQ(std::vector<std::uint8_t>(short_fill.as_slice().begin(), short_fill.as_slice().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0}));
  Storage long_fill = Storage::aligned_with(2, [](ks::ByteAppender& out) { out.append(iota_bytes(5, 7)); });
  EXPECT_EQ(std::vector<std::uint8_t>(long_fill.as_slice().begin(), long_fill.as_slice().end()),
            (std::vector<std::uint8_t>{7, 8}));
}

TEST(Storage, CopiesShareOneBuffer) {
  Storage a = Storage::from_slice(iota_bytes(8));
  Storage b = a;
  EXPECT_TRUE(a.shares_buffer_with(b));
  EXPECT_EQ(a.as_slice().data(), b.as_slice().data());
  // Both handles count as owners of the one buffer, hence 2.
  EXPECT_EQ(a.use_count(), 2);
}

// ---- construction ------------------------------------------------------------

TEST(TensorConstruction, FromVecAdoptsTheBufferWithoutCopying) {
  std::vector<std::uint8_t> bytes = iota_bytes(24);
  // The address is taken before the move, since afterwards the vector no longer owns the buffer.
  // Finding the same address in the tensor proves that no bytes were copied.
  const std::uint8_t* original = bytes.data();
  auto t = Tensor::from_vec(std::move(bytes), {2, 3}, DType::Float32);
  ASSERT_TRUE(t) << ks::to_string(t.error());
  EXPECT_EQ(t->storage().form(), Storage::Form::Adopted);
  EXPECT_EQ(t->storage().as_slice().data(), original);
  EXPECT_EQ(t->to_contiguous_bytes().data(), original);
}

// The source is only read, so the tensor must own different memory, and that memory starts on a
// 64-byte boundary whatever the alignment of the vector.
TEST(TensorConstruction, FromSliceCopiesIntoAlignedStorage) {
  auto bytes = iota_bytes(12);
  auto t = Tensor::from_slice(bytes, Shape{3}, DType::Int32);
  ASSERT_TRUE(t);
  EXPECT_NE(t->storage().as_slice().data(), bytes.data());
  EXPECT_TRUE(aligned64(t->storage().as_slice().data()));
  EXPECT_EQ(packed(*t), bytes);
}

// The product over no extents is 1, so an empty shape needs exactly one element. A longer buffer
// is refused too: the size has to match, not merely suffice.
TEST(TensorConstruction, ZeroDimensionalTensorHoldsOneElement) {
  auto t = Tensor::from_slice(iota_bytes(4), Shape{}, DType::Float32);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->numel(), 1u);
  EXPECT_EQ(t->nbytes(), 4u);
  EXPECT_EQ(err(Tensor::from_slice(iota_bytes(5), Shape{}, DType::Float32)),
            "data is 5 bytes but shape and dtype require exactly 4");
}

// The dtype is checked first, then the extents from left to right, then the byte length. The order
// shows in the rows: with 2^40, 2^40, -1 the product overflows before the negative extent is
// reached, while putting -1 first reports the negative extent. For Float64, 2^32 * 2^30 elements
// fit in 64 bits but the eightfold byte count does not.
TEST(TensorConstruction, RefusesBadPackedInputsInOrder) {
  struct Case {
    std::size_t bytes;
    Shape shape;
    DType dtype;
    std::string message;
  };
  const Case cases[] = {
      {0, {-3}, DType::Unspecified, "tensor dtype must be specified"},
      {0, {2, -3, -4}, DType::Uint8, "negative dimension -3 in shape"},
      {0, {1LL << 40, 1LL << 40, -1}, DType::Uint8, "tensor size overflows usize"},
      {0, {-1, 1LL << 40, 1LL << 40}, DType::Uint8, "negative dimension -1 in shape"},
      {0, {1LL << 32, 1LL << 30}, DType::Float64, "tensor size overflows usize"},
      {7, {2}, DType::Int32, "data is 7 bytes but shape and dtype require exactly 8"},
  };
  for (const auto& c : cases) {
    // Copying and adopting construction must refuse the same input with the same words.
    EXPECT_EQ(err(Tensor::from_slice(iota_bytes(c.bytes), c.shape, c.dtype)), c.message);
    EXPECT_EQ(err(Tensor::from_vec(iota_bytes(c.bytes), c.shape, c.dtype)), c.message);
  }
}

// Unlike packed construction, a view may leave storage unused, but what it reaches must fit.
// Stride problems are reported before a negative extent. A view without elements needs 0 bytes,
// yet its offset may be at most the storage size: 8 passes and 9 fails. An enormous stride
// overflows with extent 4, but is accepted when another extent is 0, because then nothing is
// reached.
TEST(TensorConstruction, FromStorageChecksTheViewAgainstTheData) {
  struct Case {
    std::size_t bytes;
    DType dtype;
    Shape shape;
    // Strides count elements, not bytes, and nullopt stands for packed row-major strides. The
    // offset below is in bytes.
    std::optional<Shape> strides;
    std::uint64_t offset;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {8, DType::Uint8, {1}, std::nullopt, 8, "view requires 1 bytes at byte offset 8 but storage holds 8"},
      {8, DType::Uint8, {0}, std::nullopt, 8, ""},
      {8, DType::Uint8, {0}, std::nullopt, 9, "view requires 0 bytes at byte offset 9 but storage holds 8"},
      {8, DType::Uint8, {2}, Shape{1, 1}, 0, "strides rank 2 does not match shape rank 1"},
      {8, DType::Uint8, {2, 2}, Shape{1, -1}, 0, "negative stride -1"},
      {8, DType::Unspecified, {2}, Shape{1, -1}, 0, "tensor dtype must be specified"},
      {8, DType::Uint8, {-2}, Shape{-1}, 0, "negative stride -1"},
      // Strided reach: (1 + (2-1)*4 + (3-1)*1) * 1 = 7 bytes.
      {8, DType::Uint8, {2, 3}, Shape{4, 1}, 1, ""},
      {8, DType::Uint8, {2, 3}, Shape{4, 1}, 2, "view requires 7 bytes at byte offset 2 but storage holds 8"},
      {8, DType::Int16, {2, 2}, Shape{2, 1}, 0, ""},
      {8, DType::Uint8, {4}, Shape{kI64Max}, 0, "tensor size overflows usize"},
      {8, DType::Uint8, {3, 0}, Shape{kI64Max, 1}, 0, ""},
      // A stride-0 view reaching one byte must still have a countable size.
      {8, DType::Float64, {1LL << 62}, Shape{0}, 0, "tensor size overflows usize"},
  };
  for (const auto& c : cases) {
    auto t = Tensor::from_storage(Storage::from_slice(iota_bytes(c.bytes)), c.dtype, c.shape, c.strides, c.offset);
    if (c.message.empty()) {
      EXPECT_TRUE(t) << ks::to_string(t.error());
    } else {
      EXPECT_EQ(err(t), c.message);
    }
  }
}

// ---- contiguity and gathering ------------------------------------------------

TEST(TensorLayout, ContiguityIgnoresExtentOneStridesAndStopsAtEmptyExtents) {
  // The rows match a scan from the last dimension backwards that expects stride 1 and then
  // multiplies by each extent passed. For shape 2, 1, 3 the stride 99 is skipped because an extent
  // of 1 never steps. With shape 4, 0 the empty extent settles the answer at once, whereas shape
  // 0, 2 fails on stride 5 before the empty extent is seen.
  struct Case {
    Shape shape;
    Shape strides;
    bool contiguous;
  };
  const Case cases[] = {
      {{2, 1, 3}, {3, 99, 1}, true},
      {{2, 3}, {1, 2}, false},
      {{2, 3}, {3, 1}, true},
      {{2, 3}, {4, 1}, false},
      {{4, 0}, {7, 9}, true},
      {{0, 2}, {1, 5}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    auto t = Tensor::from_storage(Storage::from_slice(iota_bytes(64)), DType::Uint8, c.shape, c.strides, 0);
    ASSERT_TRUE(t) << ks::to_string(t.error());
    EXPECT_EQ(t->is_contiguous(), c.contiguous) << fmt::format("{} / {}", fmt::join(c.shape, ","), fmt::join(c.strides, ","));
  }
}

TEST(TensorLayout, TransposedViewGathersInRowMajorOrderOfItsShape) {
  // Storage holds a 3x2 matrix of uint16 0..5; the [2, 3] view with strides
  // [1, 2] is its transpose.
  std::vector<std::uint8_t> bytes;
  // Writes each value as a little-endian uint16, low byte first.
  for (std::uint8_t v = 0; v < 6; ++v) bytes.insert(bytes.end(), {v, 0});
  auto t = Tensor::from_storage(Storage::from_slice(bytes), DType::Uint16, {2, 3}, Shape{1, 2}, 0);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->is_contiguous());
  auto out = t->to_contiguous_bytes();
  EXPECT_FALSE(out.is_borrowed());
  // (0,0) (0,1) (0,2) (1,0) (1,1) (1,2) of the view are elements 0 2 4 1 3 5.
  EXPECT_EQ(std::vector<std::uint8_t>(out.span().begin(), out.span().end()),
            (std::vector<std::uint8_t>{0, 0, 2, 0, 4, 0, 1, 0, 3, 0, 5, 0}));

  std::vector<std::uint8_t> appended{9};
  // Gathering appends and must leave existing content in place: 1 byte plus 6 elements of 2 bytes
  // makes 13. Index 3 is the low byte of the second gathered element, which is 2.
  t->gather_into(appended);
  EXPECT_EQ(appended.size(), 13u);
  EXPECT_EQ(appended[0], 9);
  EXPECT_EQ(appended[3], 2);
}

// A packed view needs no gathering even when it starts inside the storage. The borrowed range
// begins at byte 5 and covers the 6 bytes of the view, not the rest of the buffer, and its owner
// handle keeps the storage alive.
TEST(TensorLayout, ContiguousBytesOfAPackedViewAreBorrowedFromItsOffset) {
  auto t = Tensor::from_storage(Storage::from_slice(iota_bytes(16)), DType::Uint8, {2, 3}, std::nullopt, 5);
  ASSERT_TRUE(t);
  auto out = t->to_contiguous_bytes();
  EXPECT_TRUE(out.is_borrowed());
  EXPECT_EQ(out.data(), t->storage().as_slice().data() + 5);
  EXPECT_EQ(out.size(), 6u);
  ASSERT_NE(out.owner(), nullptr);
  EXPECT_TRUE(out.owner()->shares_buffer_with(t->storage()));
}

TEST(TensorLayout, BorrowedBytesOutliveTheTensor) {
  // The tensor is a temporary that is gone once the lambda returns, which leaves the owner held by
  // the result as the sole reference to the storage.
  auto bytes = [] { return Tensor::from_slice(iota_bytes(4), Shape{4}, DType::Uint8)->to_contiguous_bytes(); }();
  EXPECT_TRUE(bytes.is_borrowed());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.span().begin(), bytes.span().end()), iota_bytes(4));
  EXPECT_EQ(bytes.owner()->use_count(), 1);
}

// Stride 0 makes the three rows start at the same element. From byte 3 a row reads 3 and, two
// elements on, 5.
TEST(TensorLayout, StrideZeroAndOffsetViewsGatherRepeatedElements) {
  auto t = Tensor::from_storage(Storage::from_slice(iota_bytes(8)), DType::Uint8, {3, 2}, Shape{0, 2}, 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(packed(*t), (std::vector<std::uint8_t>{3, 5, 3, 5, 3, 5}));
}

TEST(TensorLayout, ContiguousStridesAreRowMajor) {
  EXPECT_EQ(ks::contiguous_strides(Shape{2, 3, 4}), (Shape{12, 4, 1}));
  EXPECT_EQ(ks::contiguous_strides(Shape{}), Shape{});
  EXPECT_EQ(ks::contiguous_strides(Shape{5}), Shape{1});
  // Built from the last dimension, the strides are 1, then 2^40, then 2^80, which is capped at the
  // i64 maximum instead of overflowing. The shape holds no elements, so that stride is never used
  // to reach one.
  EXPECT_EQ(ks::contiguous_strides(Shape{0, 1LL << 40, 1LL << 40}), (Shape{kI64Max, 1LL << 40, 1}));
}

// ---- reshape -----------------------------------------------------------------

TEST(TensorReshape, FollowsTheShapeTable) {
  // One -1 is worked out from the other extents: 6 elements over 3 leave 2, while 4 does not
  // divide 6. When the known extents multiply to 0, the missing one could be anything, so -1, 0 is
  // refused although the counts agree, and 5, 0 is accepted. An empty target holds one element, so
  // it fits a tensor of extent 1 but not one of 6.
  struct Case {
    Shape from;
    Shape to;
    std::string result;  // the new shape, or the error text
  };
  const Case cases[] = {
      {{2, 3}, {-1}, "[6]"},
      {{2, 3}, {3, -1}, "[3, 2]"},
      {{2, 3}, {-1, -1}, "reshape shape may contain at most one -1"},
      {{2, 3}, {4, -1}, "cannot reshape 6 elements into 4"},
      {{2, 3}, {7}, "cannot reshape 6 elements into 7"},
      {{2, 3}, {-2, 3}, "negative dimension -2 in shape"},
      {{2, 3}, {-2, -1}, "negative dimension -2 in shape"},
      {{2, 3}, {1, 6, 1}, "[1, 6, 1]"},
      {{2, 3}, {}, "cannot reshape 6 elements into 1"},
      {{1}, {}, "[]"},
      {{0, 3}, {-1, 0}, "cannot reshape 0 elements into 0"},
      {{0, 3}, {5, 0}, "[5, 0]"},
      {{2, 3}, {1LL << 40, 1LL << 40, -1}, "tensor size overflows usize"},
  };
  for (const auto& c : cases) {
    auto r = u8(c.from).reshape(c.to);
    // The error is read only when the reshape failed, so a single text column can describe both
    // outcomes.
    std::string got = r ? fmt::format("[{}]", fmt::join(r->shape(), ", ")) : ks::to_string(r.error());
    EXPECT_EQ(got, c.result) << fmt::format("[{}] -> [{}]", fmt::join(c.from, ", "), fmt::join(c.to, ", "));
  }
}

TEST(TensorReshape, ContiguousTensorSharesStorageAndKeepsOffset) {
  auto t = Tensor::from_storage(Storage::from_slice(iota_bytes(10)), DType::Uint8, {2, 3}, std::nullopt, 4);
  ASSERT_TRUE(t);
  auto r = t->reshape(Shape{3, 2});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->storage().shares_buffer_with(t->storage()));
  EXPECT_EQ(r->byte_offset(), 4u);
  // The result stays in packed form, without explicit strides, over the same 6 bytes starting at
  // offset 4.
  EXPECT_FALSE(r->strides().has_value());
  EXPECT_EQ(packed(*r), packed(*t));
}

// Strides 1, 2 cannot be expressed as one flat dimension, so the elements are gathered into new
// storage. The offset therefore restarts at 0, and the bytes follow the view's order 0 2 4 1 3 5
// rather than the storage order.
TEST(TensorReshape, StridedTensorIsCopiedOnceIntoPackedAlignedStorage) {
  auto t = Tensor::from_storage(Storage::from_slice(iota_bytes(6)), DType::Uint8, {2, 3}, Shape{1, 2}, 0);
  ASSERT_TRUE(t);
  auto r = t->reshape(Shape{6});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->storage().shares_buffer_with(t->storage()));
  EXPECT_TRUE(aligned64(r->storage().as_slice().data()));
  EXPECT_EQ(r->byte_offset(), 0u);
  EXPECT_EQ(packed(*r), (std::vector<std::uint8_t>{0, 2, 4, 1, 3, 5}));
}

// ---- stack and unstack ---------------------------------------------------------

TEST(TensorStack, StacksInOrderIntoOneMoreDimension) {
  auto a = *Tensor::from_slice(std::vector<std::uint8_t>{1, 0, 2, 0}, Shape{2}, DType::Int16);
  auto b = *Tensor::from_slice(std::vector<std::uint8_t>{3, 0, 4, 0}, Shape{2}, DType::Int16);
  const Tensor both[] = {a, b};
  auto s = Tensor::stack(both);
  ASSERT_TRUE(s);
  // The new dimension comes first and its extent is the number of inputs.
  EXPECT_EQ(s->shape(), (Shape{2, 2}));
  EXPECT_EQ(s->dtype(), DType::Int16);
  EXPECT_FALSE(s->strides().has_value());
  EXPECT_EQ(s->byte_offset(), 0u);
  EXPECT_TRUE(aligned64(s->storage().as_slice().data()));
  EXPECT_EQ(packed(*s), (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
}

// The first input takes every second byte from offset 1, giving 1, 3, 5. Copying its storage
// directly would also bring in the skipped bytes.
TEST(TensorStack, GathersStridedInputs) {
  auto col = *Tensor::from_storage(Storage::from_slice(iota_bytes(6)), DType::Uint8, {3}, Shape{2}, 1);
  const Tensor both[] = {col, u8({3})};
  auto s = Tensor::stack(both);
  ASSERT_TRUE(s);
  EXPECT_EQ(packed(*s), (std::vector<std::uint8_t>{1, 3, 5, 0, 1, 2}));
}

// The reported index counts from 0 and names the first tensor that differs from the first one.
// Shapes 2 and 2, 1 hold the same number of elements but are still not uniform, since rank counts
// too.
TEST(TensorStack, RefusesEmptyAndNonUniformInputs) {
  EXPECT_EQ(err(Tensor::stack({})), "stack requires at least one tensor");
  const Tensor shapes[] = {u8({2}), u8({2}), u8({3})};
  EXPECT_EQ(err(Tensor::stack(shapes)), "stack requires uniform dtype and shape; tensor 2 differs");
  const Tensor dtypes[] = {u8({2}), *Tensor::from_slice(iota_bytes(2), Shape{2}, DType::Int8)};
  EXPECT_EQ(err(Tensor::stack(dtypes)), "stack requires uniform dtype and shape; tensor 1 differs");
  const Tensor ranks[] = {u8({2}), u8({2, 1})};
  EXPECT_EQ(err(Tensor::stack(ranks)), "stack requires uniform dtype and shape; tensor 1 differs");
}

TEST(TensorStack, RefusesATotalSizeThatOverflows) {
  // Stride-0 views claim 2^61 bytes each while holding one element.
  auto big = *Tensor::from_storage(Storage::from_slice(iota_bytes(1)), DType::Uint8, {1LL << 61}, Shape{0}, 0);
  // Eight inputs of 2^61 bytes add up to 2^64, one more than a 64-bit size can hold. The copies
  // share the single-byte storage, so the test itself allocates next to nothing, and the refusal
  // has to come before the output is allocated.
  const std::vector<Tensor> many(8, big);
  EXPECT_EQ(err(Tensor::stack(many)), "tensor size overflows usize");
}

TEST(TensorUnstack, ViewsShareStorageAtSteppedOffsets) {
  auto t = *Tensor::from_slice(iota_bytes(24), Shape{3, 2}, DType::Float32);
  auto parts = t.unstack();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Tensor& p = (*parts)[i];
    EXPECT_TRUE(p.storage().shares_buffer_with(t.storage()));
    EXPECT_EQ(p.shape(), Shape{2});
    // One step along the first dimension skips 2 elements of 4 bytes, so the parts start at bytes
    // 0, 8 and 16.
    EXPECT_EQ(p.byte_offset(), i * 2 * 4);
    EXPECT_FALSE(p.strides().has_value());
  }
  EXPECT_EQ(packed((*parts)[2]), iota_bytes(8, 16));
}

// Unstacking drops the first stride and turns it into an offset. Part 1 starts one element in and
// keeps stride 2, so it reads bytes 1, 3 and 5.
TEST(TensorUnstack, StridedTensorKeepsTheRemainingStrides) {
  auto t = *Tensor::from_storage(Storage::from_slice(iota_bytes(6)), DType::Uint8, {2, 3}, Shape{1, 2}, 0);
  auto parts = t.unstack();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].strides(), std::optional<Shape>(Shape{2}));
  EXPECT_EQ((*parts)[1].byte_offset(), 1u);
  EXPECT_EQ(packed((*parts)[1]), (std::vector<std::uint8_t>{1, 3, 5}));
}

// An extent of 0 gives an empty list and is no error, but a tensor without dimensions has nothing
// to split along.
TEST(TensorUnstack, EdgeShapes) {
  auto empty = u8({0, 2}).unstack();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(err(u8({}).unstack()), "cannot unstack a 0-dimensional tensor");
  // A zero-element view whose first stride cannot be turned into byte offsets.
  auto odd = *Tensor::from_storage(Storage::from_slice(iota_bytes(1)), DType::Float64, {3, 0}, Shape{kI64Max, 1}, 0);
  // The i64 maximum times 8 bytes per element exceeds 64 bits, so the part offsets cannot be
  // computed, even though the view has no elements to read.
  EXPECT_EQ(err(odd.unstack()), "tensor size overflows usize");
}

TEST(TensorUnstack, StackOfUnstackRebuildsTheTensor) {
  auto t = *Tensor::from_slice(iota_bytes(24), Shape{2, 3, 4}, DType::Uint8);
  auto parts = t.unstack();
  ASSERT_TRUE(parts);
  auto back = Tensor::stack(*parts);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// ---- copies and debug form ---------------------------------------------------------

TEST(TensorCopy, CopiesShareStorageAndCompareByElements) {
  auto t = *Tensor::from_slice(iota_bytes(6), Shape{2, 3}, DType::Uint8);
  Tensor copy = t;
  EXPECT_TRUE(copy.storage().shares_buffer_with(t.storage()));
  // Storage order is 0 3 1 4 2 5, but strides 1, 2 read the rows as 0 1 2 and 3 4 5. It must equal
  // the packed tensor, because equality looks at the elements and not at the layout.
  auto transposed = *Tensor::from_storage(Storage::from_slice(std::vector<std::uint8_t>{0, 3, 1, 4, 2, 5}),
                                          DType::Uint8, {2, 3}, Shape{1, 2}, 0);
  EXPECT_EQ(transposed, t);
  // Identical bytes are not enough: a different shape, or a different dtype in the next check,
  // makes tensors unequal.
  EXPECT_FALSE(*t.reshape(Shape{3, 2}) == t);
  EXPECT_FALSE(*Tensor::from_slice(iota_bytes(6), Shape{2, 3}, DType::Int8) == t);
}

TEST(TensorCopy, DebugFormListsFieldsInOrder) {
  // Strides are given explicitly so that the text shows them as Some. The offset inside the
  // storage part is separate from the tensor's own byte_offset at the end.
  auto t = *Tensor::from_storage(Storage::from_slice(iota_bytes(6)), DType::Uint8, {2, 3}, Shape{1, 2}, 0);
  EXPECT_EQ(ks::debug_string(t),
            "Tensor { storage: Storage(Aligned(AlignedBytes { offset: 0, len: 6 })), dtype: Uint8, shape: [2, 3], "
            "strides: Some([1, 2]), byte_offset: 0 }");
}

}  // namespace
