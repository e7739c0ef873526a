// n-dimensional typed arrays over shared storage: every Box value. A tensor
// is a view (dtype, shape, optional element strides, byte offset) of an
// immutable `Storage`; copies and views share the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/storage.hpp"

namespace korvex_spaces {

struct TensorError {
  struct UnspecifiedDtype {};
  struct NegativeDim {
    std::int64_t dim;
  };
  struct NegativeStride {
    std::int64_t stride;
  };
  struct StrideRankMismatch {
    std::uint64_t strides;
    std::uint64_t shape;
  };
  struct ByteLengthMismatch {
    std::uint64_t expected;
    std::uint64_t actual;
  };
  struct OutOfBounds {
    std::uint64_t required;
    std::uint64_t byte_offset;
    std::uint64_t available;
  };
  struct NumelMismatch {
    std::uint64_t from;
    std::uint64_t to;
  };
  struct AmbiguousReshape {};
  struct EmptyStack {};
  struct StackMismatch {
    std::uint64_t index;
  };
  struct UnstackScalar {};
  struct Overflow {};

  using Detail = std::variant<UnspecifiedDtype, NegativeDim, NegativeStride, StrideRankMismatch, ByteLengthMismatch,
                              OutOfBounds, NumelMismatch, AmbiguousReshape, EmptyStack, StackMismatch, UnstackScalar,
                              Overflow>;
  Detail detail;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(detail);
  }
};

// "data is 5 bytes but shape and dtype require exactly 4" and the other
// fixed texts, numbers in plain decimal.
std::string to_string(const TensorError& e);

// Row-major element strides of a shape (last dimension 1); empty for an
// empty shape. Strides of a zero-element shape that would not fit saturate.
std::vector<std::int64_t> contiguous_strides(std::span<const std::int64_t> shape);

// Packed row-major bytes of a tensor: borrowed from the storage when the
// tensor is contiguous (holding a reference to it, so the bytes stay valid
// even after the tensor is gone), otherwise gathered into an owned vector.
class ContiguousBytes {
 public:
  ContiguousBytes(Storage owner, std::span<const std::uint8_t> borrowed)
      : bytes_(Borrowed{std::move(owner), borrowed}) {}
  explicit ContiguousBytes(std::vector<std::uint8_t>&& owned) : bytes_(std::move(owned)) {}

  std::span<const std::uint8_t> span() const {
    if (auto* b = std::get_if<Borrowed>(&bytes_)) return b->bytes;
    const auto& v = std::get<std::vector<std::uint8_t>>(bytes_);
    return {v.data(), v.size()};
  }
  bool is_borrowed() const { return std::holds_alternative<Borrowed>(bytes_); }
  // The storage the bytes are borrowed from; null when they were gathered.
  const Storage* owner() const {
    auto* b = std::get_if<Borrowed>(&bytes_);
    return b ? &b->owner : nullptr;
  }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return span().size(); }

 private:
  struct Borrowed {
    Storage owner;
    std::span<const std::uint8_t> bytes;
  };
  std::variant<Borrowed, std::vector<std::uint8_t>> bytes_;
};

class Tensor {
 public:
  using Shape = std::vector<std::int64_t>;
  template <typename T>
  using Result = tl::expected<T, TensorError>;

  // Copies `bytes` into new aligned storage.
  static Result<Tensor> from_slice(std::span<const std::uint8_t> bytes, std::span<const std::int64_t> shape,
                                   DType dtype);
  // Adopts `bytes` as storage without copying; on failure the vector is
  // released.
  static Result<Tensor> from_vec(std::vector<std::uint8_t>&& bytes, Shape shape, DType dtype);
  // The general constructor: checks that the view lies inside the storage.
  static Result<Tensor> from_storage(Storage storage, DType dtype, Shape shape,
                                     std::optional<Shape> strides, std::uint64_t byte_offset);
  // A new tensor of one more leading dimension holding `tensors` in order.
  static Result<Tensor> stack(std::span<const Tensor> tensors);

  const Storage& storage() const { return storage_; }
  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  const std::optional<Shape>& strides() const { return strides_; }
  std::uint64_t byte_offset() const { return byte_offset_; }
  std::size_t ndim() const { return shape_.size(); }

  std::uint64_t numel() const;
  std::uint64_t nbytes() const;
  bool is_contiguous() const;
  // The explicit strides, or the contiguous strides of the shape.
  Shape effective_strides() const;
  ContiguousBytes to_contiguous_bytes() const;
  // Appends the elements to `out` in row-major order of the tensor's shape.
  void gather_into(std::vector<std::uint8_t>& out) const;
  // Writes exactly `nbytes()` bytes, row-major, to `out`.
  void gather_into(ByteAppender& out) const;

  // One entry of `shape` may be -1. Shares the storage when contiguous,
  // otherwise copies the elements once.
  Result<Tensor> reshape(std::span<const std::int64_t> shape) const;
  // Views along the first dimension, sharing the storage.
  Result<std::vector<Tensor>> unstack() const;

 private:
  Tensor(Storage storage, DType dtype, Shape shape, std::optional<Shape> strides, std::uint64_t byte_offset)
      : storage_(std::move(storage)),
        dtype_(dtype),
        shape_(std::move(shape)),
        strides_(std::move(strides)),
        byte_offset_(byte_offset) {}

  template <typename Emit>
  void for_each_element(Emit&& emit) const;

  Storage storage_;
  DType dtype_;
  Shape shape_;
  std::optional<Shape> strides_;
  std::uint64_t byte_offset_;
};

// Same dtype, same shape and the same packed element bytes, whatever the
// strides, offsets or storage behind either side.
bool operator==(const Tensor& a, const Tensor& b);

// Debug form: Tensor { storage: ..., dtype: Float32, shape: [2, 3], strides: None, byte_offset: 0 }.
std::string debug_string(const Tensor& t);

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::TensorError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_spaces::TensorError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::to_string(e), ctx);
  }
};
