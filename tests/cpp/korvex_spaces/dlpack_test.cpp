/*
 * Covers the exchange of tensors through DLPack structs in both directions. Import copies the
 * described elements into a tensor of its own in row-major order, after checking device, dtype,
 * shape, pointers and size arithmetic. Export does the reverse without copying: the struct points
 * into the tensor's storage and holds a reference to it until its deleter runs. The tests
 * therefore compare addresses and use counts as well as element values.
 */
#include "korvex_spaces/dlpack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "value_fixtures.hpp"

namespace {

namespace dl = korvex_spaces::dlpack;
using value_fixtures::tensor_of;
namespace ks = korvex_spaces;

// The struct only borrows the data, shape and strides pointers, so the caller's arrays must
// outlive it. Null strides mean a packed row-major layout. A dtype is written as code, bits,
// lanes; {0, 32, 1} is a signed 32-bit integer.
dl::DLTensor cpu_tensor(void* data, std::int64_t* shape, std::int32_t ndim, dl::DLDataType dtype,
                        std::int64_t* strides = nullptr) {
  return dl::DLTensor{data, dl::DLDevice{dl::kDLCPU, 0}, ndim, dtype, shape, strides, 0};
}

// Works for four-byte integers only, since the element count is the byte count divided by 4.
// Packing the bytes first makes views and whole tensors comparable, and memcpy avoids reading an
// int through a byte pointer.
std::vector<std::int32_t> ints_of(const ks::Tensor& t) {
  auto bytes = t.to_contiguous_bytes();
  std::vector<std::int32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(DlpackDtype, MapsEveryDtypeBothWays) {
  // Relies on the concrete dtypes having the codes 1 to 12 without gaps; a new dtype needs a
  // higher limit here or it goes untested.
  for (int code = 1; code <= 12; ++code) {
    auto dtype = static_cast<ks::DType>(code);
    auto dl_type = dl::to_dl_dtype(dtype);
    ASSERT_TRUE(dl_type.has_value()) << code;
    EXPECT_EQ(dl_type->lanes, 1);
    EXPECT_EQ(dl_type->bits, ks::element_size(dtype) * 8);
    EXPECT_EQ(dl::from_dl_dtype(*dl_type), dtype);
  }
  EXPECT_FALSE(dl::to_dl_dtype(ks::DType::Unspecified).has_value());
}

TEST(DlpackDtype, RefusesOtherCodesWidthsAndLanes) {
  // A known code is not enough: {2, 8, 1} has the float code at a width with no matching dtype,
  // and {2, 32, 4} is float32 except for its four lanes.
  const std::vector<dl::DLDataType> refused = {{5, 64, 1}, {4, 16, 1}, {3, 64, 1}, {7, 8, 1}, {0, 128, 1},
                                               {2, 8, 1},  {6, 16, 1}, {2, 32, 4}};
  // Code and bits are eight-bit integers that a stream would print as characters, hence the
  // conversion to int.
  for (const auto& t : refused)
    EXPECT_FALSE(dl::from_dl_dtype(t).has_value()) << int(t.code) << "/" << int(t.bits) << "/" << t.lanes;
}

TEST(DlpackImport, RefusesMalformedTensorsWithFixedTexts) {
  std::int32_t data[4] = {1, 2, 3, 4};
  std::int64_t shape[] = {4};
  std::int64_t negative[] = {-1};
  struct Case {
    dl::DLTensor tensor;
    std::string message;
  };
  // Every bad tensor is a copy of this valid one with one thing broken, so the message can come
  // only from that change.
  auto base = cpu_tensor(data, shape, 1, {0, 32, 1});
  auto cuda = base;
  cuda.device.device_type = 2;
  auto complex = base;
  complex.dtype = {5, 64, 1};
  auto neg_ndim = base;
  neg_ndim.ndim = -1;
  auto null_shape = base;
  null_shape.shape = nullptr;
  auto neg_dim = base;
  neg_dim.shape = negative;
  // Null data is refused here because the shape asks for four elements; a shape with none is
  // accepted with a null pointer.
  auto null_data = base;
  null_data.data = nullptr;
  const std::vector<Case> cases = {
      {cuda, "only CPU DLPack tensors are supported, got device type 2"},
      {complex, "unsupported DLPack dtype (code=5, bits=64, lanes=1)"},
      {neg_ndim, "DLPack tensor has negative ndim"},
      {null_shape, "DLPack tensor has a null shape"},
      {neg_dim, "DLPack tensor has a negative dimension"},
      {null_data, "DLPack tensor has null data"},
  };
  for (const auto& c : cases) {
    auto result = dl::copy_dl_tensor(c.tensor);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(DlpackImport, CopiesContiguousAndGathersStridedElementsInCOrder) {
  std::int32_t data[6] = {0, 1, 2, 3, 4, 5};  // a 2x3 matrix
  std::int64_t shape[] = {2, 3};
  auto contiguous = dl::copy_dl_tensor(cpu_tensor(data, shape, 2, {0, 32, 1}));
  ASSERT_TRUE(contiguous.has_value());
  EXPECT_EQ(ints_of(*contiguous), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
  // Even a packed source gets a new buffer, so the result does not depend on the producer's
  // memory.
  EXPECT_NE(static_cast<const void*>(contiguous->storage().as_slice().data()), static_cast<const void*>(data));

  std::int64_t t_shape[] = {3, 2};
  // Strides count elements, not bytes. Element (i, j) is data[i + 3 * j], so the rows are 0 3, 1 4
  // and 2 5.
  std::int64_t t_strides[] = {1, 3};  // the transpose
  auto transposed = dl::copy_dl_tensor(cpu_tensor(data, t_shape, 2, {0, 32, 1}, t_strides));
  ASSERT_TRUE(transposed.has_value());
  EXPECT_EQ(transposed->shape(), (ks::Shape{3, 2}));
  EXPECT_EQ(ints_of(*transposed), (std::vector<std::int32_t>{0, 3, 1, 4, 2, 5}));

  std::int64_t r_shape[] = {3};
  std::int64_t r_strides[] = {-1};  // reversed view starting at the last element
  // The pointer names the first logical element, not the lowest address. From data + 2 a stride of
  // -1 visits indices 2, 1 and 0.
  auto reversed_t = cpu_tensor(data + 2, r_shape, 1, {0, 32, 1}, r_strides);
  auto reversed = dl::copy_dl_tensor(reversed_t);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(ints_of(*reversed), (std::vector<std::int32_t>{2, 1, 0}));
}

TEST(DlpackImport, EmptyTensorNeedsNoData) {
  std::int64_t shape[] = {0, 3};
  auto result = dl::copy_dl_tensor(cpu_tensor(nullptr, shape, 2, {2, 32, 1}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->shape(), (ks::Shape{0, 3}));
  EXPECT_EQ(result->dtype(), ks::DType::Float32);
}

TEST(DlpackImport, RefusesOverflowingSizesAndStridesBeforeReading) {
  std::int32_t data[1] = {7};
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  std::int64_t big_shape[] = {huge, 4};
  auto numel_overflow = dl::copy_dl_tensor(cpu_tensor(data, big_shape, 2, {0, 32, 1}));
  ASSERT_FALSE(numel_overflow.has_value());
  EXPECT_EQ(numel_overflow.error().message, "DLPack tensor shape or strides overflow");

  // About 2^62 elements fit in a signed 64-bit count, but at four bytes each the size no longer
  // does.
  std::int64_t bytes_shape[] = {huge / 2};
  auto bytes_overflow = dl::copy_dl_tensor(cpu_tensor(data, bytes_shape, 1, {0, 32, 1}));
  ASSERT_FALSE(bytes_overflow.has_value());

  std::int64_t shape[] = {3};
  // The last index, 2, times this stride is 2^63 - 2 and still fits in 64 signed bits; scaling it
  // to bytes overflows. The data holds one integer, so the refusal must come before an element is
  // read.
  std::int64_t strides[] = {huge / 2};
  auto stride_overflow = dl::copy_dl_tensor(cpu_tensor(data, shape, 1, {0, 32, 1}, strides));
  ASSERT_FALSE(stride_overflow.has_value());
  EXPECT_EQ(stride_overflow.error().message, "DLPack tensor shape or strides overflow");

  auto offset_overflow_t = cpu_tensor(data, shape, 1, {0, 32, 1});
  // The offset is 2^64 - 3, so adding even one four-byte element would wrap around.
  offset_overflow_t.byte_offset = std::numeric_limits<std::uint64_t>::max() - 2;
  auto offset_overflow = dl::copy_dl_tensor(offset_overflow_t);
  ASSERT_FALSE(offset_overflow.has_value());
}

TEST(DlpackExport, SharesStorageUntilTheDeleterRuns) {
  auto tensor = tensor_of<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}, ks::DType::Int32);
  // Counted before the export so the one extra reference can be seen to appear and then go. After
  // the deleter has run, the managed struct must not be touched.
  const long before = tensor.storage().use_count();
  auto managed = dl::export_versioned(tensor, true);
  ASSERT_TRUE(managed.has_value());
  auto* m = *managed;
  EXPECT_EQ(tensor.storage().use_count(), before + 1);
  EXPECT_EQ(m->version.major, 1u);
  EXPECT_EQ(m->version.minor, 0u);
  EXPECT_EQ(m->flags, dl::kFlagReadOnly);
  EXPECT_EQ(m->dl_tensor.data, tensor.storage().as_slice().data());
  EXPECT_EQ(m->dl_tensor.ndim, 2);
  EXPECT_EQ(m->dl_tensor.shape[0], 2);
  EXPECT_EQ(m->dl_tensor.shape[1], 3);
  // Strides are written out even for a packed tensor: shape {2, 3} gives 3 and 1, in elements.
  EXPECT_EQ(m->dl_tensor.strides[0], 3);
  EXPECT_EQ(m->dl_tensor.strides[1], 1);
  EXPECT_EQ(m->dl_tensor.byte_offset, 0u);
  m->deleter(m);
  EXPECT_EQ(tensor.storage().use_count(), before);
}

TEST(DlpackExport, ViewsExportTheirOffsetAndRoundTrip) {
  auto tensor = tensor_of<std::int32_t>({1, 2, 3, 4, 5, 6}, {3, 2}, ks::DType::Int32);
  auto rows = tensor.unstack();
  ASSERT_TRUE(rows.has_value());
  // Row 2 starts four integers, or 16 bytes, into the shared storage. Reading back 5 and 6 shows
  // that the export carries this position.
  auto managed = dl::export_legacy((*rows)[2]);
  ASSERT_TRUE(managed.has_value());
  // The import owns its copy, so it stays readable after the deleter runs on the next line.
  auto back = dl::copy_dl_tensor((*managed)->dl_tensor);
  (*managed)->deleter(*managed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(ints_of(*back), (std::vector<std::int32_t>{5, 6}));
  // Both deleters must accept null and do nothing.
  dl::legacy_deleter(nullptr);
  dl::versioned_deleter(nullptr);
}

}  // namespace
