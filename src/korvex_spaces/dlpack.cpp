// DLPack export holders and the checked import copy.
#include "korvex_spaces/dlpack.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvex_spaces::dlpack {

namespace {

// The structure comes first so its address is the holder's address.
template <typename Managed>
struct ExportHolder {
  Managed managed{};
  // Holds the exported bytes alive; dl_tensor.data points into them.
  Storage storage;
  // dl_tensor.shape and dl_tensor.strides point into these two vectors, so neither may be resized
  // or reassigned after export.
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
};

DlpackError fail(std::string message) { return DlpackError{std::move(message)}; }

const DlpackError& overflow_error() {
  static const DlpackError e{"DLPack tensor shape or strides overflow"};
  return e;
}

// Fills the fields both export structures share and gives up ownership of the holder. The caller
// must set the deleter before handing the structure out, since that deleter is what frees the
// holder.
template <typename Managed>
tl::expected<ExportHolder<Managed>*, DlpackError> make_holder(const Tensor& tensor) {
  auto dl_dtype = to_dl_dtype(tensor.dtype());
  if (!dl_dtype) return tl::unexpected(fail(fmt::format("dtype {} has no DLPack representation", debug_name(tensor.dtype()))));
  auto holder = std::make_unique<ExportHolder<Managed>>();
  holder->storage = tensor.storage();
  holder->shape = tensor.shape();
  holder->strides = tensor.effective_strides();
  DLTensor& dl = holder->managed.dl_tensor;
  // Exports are read-only by contract (or a private copy); DLPack's field is
  // not const-qualified.
  dl.data = const_cast<std::uint8_t*>(holder->storage.as_slice().data()) + tensor.byte_offset();
  dl.device = DLDevice{kDLCPU, 0};
  dl.ndim = static_cast<std::int32_t>(holder->shape.size());
  dl.dtype = *dl_dtype;
  // These pointers are taken after the vectors have their final contents, because a later
  // assignment could move the elements.
  dl.shape = holder->shape.data();
  dl.strides = holder->strides.data();
  // The tensor's own offset is already added to data, so any other value here would make a
  // consumer apply it twice.
  dl.byte_offset = 0;
  // The deleters get back to the whole holder through this pointer.
  holder->managed.manager_ctx = holder.get();
  return holder.release();
}

// The builtins return true on overflow, so these helpers negate them and return true when the
// result fits. Operands are passed by value, so out may be the same variable as an input, as in
// the running product below.
bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::optional<DLDataType> to_dl_dtype(DType dtype) {
  switch (dtype) {
    case DType::Bool: return DLDataType{kDLBool, 8, 1};
    case DType::Uint8: return DLDataType{kDLUInt, 8, 1};
    case DType::Uint16: return DLDataType{kDLUInt, 16, 1};
    case DType::Uint32: return DLDataType{kDLUInt, 32, 1};
    case DType::Uint64: return DLDataType{kDLUInt, 64, 1};
    case DType::Int8: return DLDataType{kDLInt, 8, 1};
    case DType::Int16: return DLDataType{kDLInt, 16, 1};
    case DType::Int32: return DLDataType{kDLInt, 32, 1};
    case DType::Int64: return DLDataType{kDLInt, 64, 1};
    case DType::Float16: return DLDataType{kDLFloat, 16, 1};
    case DType::Float32: return DLDataType{kDLFloat, 32, 1};
    case DType::Float64: return DLDataType{kDLFloat, 64, 1};
    case DType::Unspecified: break;
  }
  return std::nullopt;
}

std::optional<DType> from_dl_dtype(DLDataType dl) {
  // More than one lane packs several values into one element, which DType cannot express.
  if (dl.lanes != 1) return std::nullopt;
  switch (dl.code) {
    case kDLBool:
      if (dl.bits == 8) return DType::Bool;
      break;
    case kDLUInt:
      switch (dl.bits) {
        case 8: return DType::Uint8;
        case 16: return DType::Uint16;
        case 32: return DType::Uint32;
        case 64: return DType::Uint64;
      }
      break;
    case kDLInt:
      switch (dl.bits) {
        case 8: return DType::Int8;
        case 16: return DType::Int16;
        case 32: return DType::Int32;
        case 64: return DType::Int64;
      }
      break;
    case kDLFloat:
      switch (dl.bits) {
        case 16: return DType::Float16;
        case 32: return DType::Float32;
        case 64: return DType::Float64;
      }
      break;
  }
  return std::nullopt;
}

// Metadata is checked first, then sizes, then addresses, and memory is read only after all of them
// pass. Contiguous input is copied as one block; other strides go through an element-by-element
// walk that writes row-major order.
tl::expected<Tensor, DlpackError> copy_dl_tensor(const DLTensor& dl) {
  if (dl.device.device_type != kDLCPU)
    return tl::unexpected(fail(fmt::format("only CPU DLPack tensors are supported, got device type {}", dl.device.device_type)));
  auto dtype = from_dl_dtype(dl.dtype);
  if (!dtype)
    return tl::unexpected(fail(fmt::format("unsupported DLPack dtype (code={}, bits={}, lanes={})", dl.dtype.code,
                                           dl.dtype.bits, dl.dtype.lanes)));
  // A negative count must be refused before the cast to size_t below, which would turn it into a
  // huge length.
  if (dl.ndim < 0) return tl::unexpected(fail("DLPack tensor has negative ndim"));
  if (dl.ndim > 0 && dl.shape == nullptr) return tl::unexpected(fail("DLPack tensor has a null shape"));

  const auto ndim = static_cast<std::size_t>(dl.ndim);
  std::vector<std::int64_t> dims(dl.shape, dl.shape + ndim);
  for (std::int64_t d : dims)
    if (d < 0) return tl::unexpected(fail("DLPack tensor has a negative dimension"));

  const auto elem = static_cast<std::int64_t>(element_size(*dtype));
  std::int64_t numel = 1;
  for (std::int64_t d : dims)
    if (!checked_mul(numel, d, numel)) return tl::unexpected(overflow_error());
  std::int64_t total_bytes = 0;
  if (!checked_mul(numel, elem, total_bytes)) return tl::unexpected(overflow_error());

  // Restates a TensorError as a DlpackError with the same text, so callers see one error type.
  auto wrap = [](tl::expected<Tensor, TensorError> r) -> tl::expected<Tensor, DlpackError> {
    if (!r) return tl::unexpected(fail(to_string(r.error())));
    return std::move(*r);
  };
  // An empty tensor returns before the data pointer is looked at, so null data is accepted for it.
  // Past this point each dimension is at least 1.
  if (numel == 0) return wrap(Tensor::from_slice({}, dims, *dtype));
  if (dl.data == nullptr) return tl::unexpected(fail("DLPack tensor has null data"));

  const auto base_addr = reinterpret_cast<std::uintptr_t>(dl.data);
  // Checked before the offset is added to the pointer, so the start address cannot wrap.
  if (dl.byte_offset > std::numeric_limits<std::uintptr_t>::max() - base_addr) return tl::unexpected(overflow_error());
  const auto* source = static_cast<const std::uint8_t*>(dl.data) + dl.byte_offset;

  bool contiguous = dl.strides == nullptr;
  std::vector<std::int64_t> strides;
  if (!contiguous) {
    strides.assign(dl.strides, dl.strides + ndim);
    // Explicit strides that equal the row-major ones also take the block copy.
    contiguous = strides == contiguous_strides(dims);
  }
  if (contiguous) {
    if (static_cast<std::uint64_t>(total_bytes) > std::numeric_limits<std::uintptr_t>::max() - (base_addr + dl.byte_offset))
      return tl::unexpected(overflow_error());
    return wrap(Tensor::from_slice({source, static_cast<std::size_t>(total_bytes)}, dims, *dtype));
  }

  // The lowest and highest element offsets the strides reach must be
  // computable and their byte addresses must not wrap before any read.
  std::int64_t low = 0;
  std::int64_t high = 0;
  for (std::size_t axis = 0; axis < ndim; ++axis) {
    // The distance from the first to the last index on this axis, in elements. Dims {3, 4} with
    // strides {-4, 1} reach -8 and 3, giving low = -8 and high = 3.
    std::int64_t reach = 0;
    if (!checked_mul(dims[axis] - 1, strides[axis], reach)) return tl::unexpected(overflow_error());
    std::int64_t& side = reach < 0 ? low : high;
    if (!checked_add(side, reach, side)) return tl::unexpected(overflow_error());
  }
  std::int64_t low_bytes = 0;
  std::int64_t high_end = 0;
  // high_end is one past the highest element, in bytes. Continuing the example with 4-byte
  // elements, low_bytes is -32 and high_end is (3 + 1) * 4 = 16.
  if (!checked_mul(low, elem, low_bytes) || !checked_add(high, 1, high_end) || !checked_mul(high_end, elem, high_end))
    return tl::unexpected(overflow_error());
  const auto start_addr = base_addr + dl.byte_offset;
  // Subtracting from unsigned zero gives the size of the negative offset, 32 for -32, without the
  // overflow that signed negation has at the minimum value.
  if (0ull - static_cast<std::uint64_t>(low_bytes) > start_addr ||
      static_cast<std::uint64_t>(high_end) > std::numeric_limits<std::uintptr_t>::max() - start_addr)
    return tl::unexpected(overflow_error());

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total_bytes));
  std::vector<std::int64_t> index(ndim, 0);
  std::uint8_t* out = bytes.data();
  const auto esize = static_cast<std::size_t>(elem);
  for (std::int64_t n = 0; n < numel; ++n) {
    std::int64_t offset = 0;
    // This sum cannot overflow: each partial sum stays between the low and high checked above.
    for (std::size_t axis = 0; axis < ndim; ++axis) offset += index[axis] * strides[axis];
    // memcpy puts no alignment demand on the source address.
    std::memcpy(out, source + offset * elem, esize);
    out += esize;
    // Steps the index like an odometer, last axis fastest: with dims {2, 3}, {0, 2} is followed by
    // {1, 0}. A carry past the first axis happens only after the last element, when the outer loop
    // ends.
    for (std::size_t axis = ndim; axis-- > 0;) {
      if (++index[axis] < dims[axis]) break;
      index[axis] = 0;
    }
  }
  return wrap(Tensor::from_vec(std::move(bytes), std::move(dims), *dtype));
}

tl::expected<DLManagedTensor*, DlpackError> export_legacy(const Tensor& tensor) {
  auto holder = make_holder<DLManagedTensor>(tensor);
  if (!holder) return tl::unexpected(holder.error());
  (*holder)->managed.deleter = legacy_deleter;
  // Points inside the heap holder, which lives until legacy_deleter runs.
  return &(*holder)->managed;
}

tl::expected<DLManagedTensorVersioned*, DlpackError> export_versioned(const Tensor& tensor, bool read_only) {
  auto holder = make_holder<DLManagedTensorVersioned>(tensor);
  if (!holder) return tl::unexpected(holder.error());
  auto& managed = (*holder)->managed;
  managed.version = DLPackVersion{kMajorVersion, kMinorVersion};
  // Only the versioned structure can tell a consumer not to write; the legacy one has no flags
  // field.
  managed.flags = read_only ? kFlagReadOnly : 0;
  managed.deleter = versioned_deleter;
  return &managed;
}

void legacy_deleter(DLManagedTensor* managed) noexcept {
  if (!managed) return;
  // The cast must name the same holder type that make_holder created. Deleting it also destroys
  // the structure managed points to, so nothing may use that pointer afterwards.
  delete static_cast<ExportHolder<DLManagedTensor>*>(managed->manager_ctx);
}

void versioned_deleter(DLManagedTensorVersioned* managed) noexcept {
  if (!managed) return;
  delete static_cast<ExportHolder<DLManagedTensorVersioned>*>(managed->manager_ctx);
}

}  // namespace korvex_spaces::dlpack
