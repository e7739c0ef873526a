/*
 * Builds typed, strided tensors over shared storage and reshapes, stacks, unstacks, compares and
 * prints them. The constructors and reshaping operations all return through from_storage, which
 * refuses negative extents or strides, sizes that overflow and views reaching past the buffer; the
 * queries and the element walk then do their arithmetic unchecked. for_each_element turns shape,
 * strides and offset into runs of bytes in row-major order. Both gather_into overloads consume
 * those runs, and reshape, stack and to_contiguous_bytes use them when data must be packed. Errors
 * travel as TensorError values, which to_string turns into text.
 */
#include "korvex_spaces/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvex_spaces {

// Byte counts are computed as uint64 below and then passed to size_t parameters without a
// narrowing check, which holds only while both types have the same width.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "tensor sizes assume a 64-bit address space");

namespace {

// Merges several lambdas into one callable for std::visit. A TensorError alternative that no
// lambda accepts is a compile error, so a new error kind cannot be left without a message.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The result converts to tl::expected of whatever value type the caller returns, so one helper
// serves every function here that fails with a TensorError.
tl::unexpected<TensorError> fail(TensorError::Detail d) { return tl::unexpected(TensorError{std::move(d)}); }

// Returns true on overflow, in which case out holds the wrapped product. The inputs are passed by
// value, so out may be the same variable as one of them, as in checked_numel.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// Element count of a shape, refusing negative extents and 64-bit overflow in
// walk order, whichever comes first.
tl::expected<std::uint64_t, TensorError> checked_numel(std::span<const std::int64_t> shape) {
  // Starting from 1 makes the empty shape of a 0-dimensional tensor count as one element.
  std::uint64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return fail(TensorError::NegativeDim{d});
    // The position of a zero extent matters: {0, 2^62, 4} gives 0, while {2^62, 4, 0} fails with
    // Overflow, because the product already reaches 2^64 before the zero is seen.
    if (mul_overflows(n, static_cast<std::uint64_t>(d), n)) return fail(TensorError::Overflow{});
  }
  return n;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return mul_overflows(a, b, r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

std::string to_string(const TensorError& e) {
  return std::visit(
      Overloaded{
          [](const TensorError::UnspecifiedDtype&) { return std::string("tensor dtype must be specified"); },
          [](const TensorError::NegativeDim& v) { return fmt::format("negative dimension {} in shape", v.dim); },
          [](const TensorError::NegativeStride& v) { return fmt::format("negative stride {}", v.stride); },
          [](const TensorError::StrideRankMismatch& v) {
            return fmt::format("strides rank {} does not match shape rank {}", v.strides, v.shape);
          },
          [](const TensorError::ByteLengthMismatch& v) {
            return fmt::format("data is {} bytes but shape and dtype require exactly {}", v.actual, v.expected);
          },
          [](const TensorError::OutOfBounds& v) {
            return fmt::format("view requires {} bytes at byte offset {} but storage holds {}", v.required,
                               v.byte_offset, v.available);
          },
          [](const TensorError::NumelMismatch& v) {
            return fmt::format("cannot reshape {} elements into {}", v.from, v.to);
          },
          [](const TensorError::AmbiguousReshape&) { return std::string("reshape shape may contain at most one -1"); },
          [](const TensorError::EmptyStack&) { return std::string("stack requires at least one tensor"); },
          [](const TensorError::StackMismatch& v) {
            return fmt::format("stack requires uniform dtype and shape; tensor {} differs", v.index);
          },
          [](const TensorError::UnstackScalar&) { return std::string("cannot unstack a 0-dimensional tensor"); },
          [](const TensorError::Overflow&) { return std::string("tensor size overflows usize"); },
      },
      e.detail);
}

// Walks from the last dimension to the first, giving each one the product of the extents after it,
// counted in elements rather than bytes: {2, 3, 4} gives {12, 4, 1}.
std::vector<std::int64_t> contiguous_strides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t running = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = running;
    // Only a shape holding a zero extent can get here with a product that no
    // longer fits; its strides never address anything, so saturate.
    if (__builtin_mul_overflow(running, shape[i], &running)) running = std::numeric_limits<std::int64_t>::max();
  }
  return strides;
}

// ---- construction ----------------------------------------------------------

Tensor::Result<Tensor> Tensor::from_storage(Storage storage, DType dtype, Shape shape, std::optional<Shape> strides,
                                            std::uint64_t byte_offset) {
  if (dtype == DType::Unspecified) return fail(TensorError::UnspecifiedDtype{});
  if (strides) {
    if (strides->size() != shape.size())
      return fail(TensorError::StrideRankMismatch{strides->size(), shape.size()});
    // The bounds check below takes the highest index in every dimension as the farthest element,
    // which is true only when no stride is negative.
    for (std::int64_t s : *strides)
      if (s < 0) return fail(TensorError::NegativeStride{s});
  }
  auto numel = checked_numel(shape);
  if (!numel) return tl::unexpected(numel.error());

  const std::uint64_t elem = element_size(dtype);
  std::uint64_t nbytes = 0;
  // nbytes must fit even for a strided view that reaches fewer bytes than it
  // holds elements (stride 0), so that nbytes() and gathering stay infallible.
  if (mul_overflows(*numel, elem, nbytes)) return fail(TensorError::Overflow{});

  std::uint64_t required = 0;
  // With no elements nothing is read, so strides are not examined further, but byte_offset must
  // still lie within the storage or exactly at its end.
  if (*numel == 0) {
    required = 0;
  } else if (!strides) {
    required = nbytes;
  } else {
    std::uint64_t last = 0;  // element index of the farthest element reached
    // Sums (extent - 1) * stride over the dimensions. Shape {2, 3} with strides {4, 1} gives 1*4 +
    // 2*1 = 6, so 7 elements are needed, or 14 bytes for a 2-byte dtype. The extents are at least
    // 1 here because numel is not zero, so the subtraction cannot go negative.
    for (std::size_t i = 0; i < shape.size(); ++i) {
      std::uint64_t step = 0;
      if (mul_overflows(static_cast<std::uint64_t>(shape[i] - 1), static_cast<std::uint64_t>((*strides)[i]), step) ||
          add_overflows(last, step, last))
        return fail(TensorError::Overflow{});
    }
    if (add_overflows(last, 1, last) || mul_overflows(last, elem, required)) return fail(TensorError::Overflow{});
  }

  const std::uint64_t available = storage.size();
  // The offset is compared first so that the subtraction cannot wrap; adding required to
  // byte_offset instead could overflow and let an oversized view pass.
  if (byte_offset > available || required > available - byte_offset)
    return fail(TensorError::OutOfBounds{required, byte_offset, available});
  return Tensor(std::move(storage), dtype, std::move(shape), std::move(strides), byte_offset);
}

namespace {

// The checks shared by the two byte-taking constructors, before any storage
// is built.
tl::expected<void, TensorError> check_packed(std::size_t byte_count, std::span<const std::int64_t> shape, DType dtype) {
  if (dtype == DType::Unspecified) return fail(TensorError::UnspecifiedDtype{});
  auto numel = checked_numel(shape);
  if (!numel) return tl::unexpected(numel.error());
  std::uint64_t expected = 0;
  if (mul_overflows(*numel, element_size(dtype), expected)) return fail(TensorError::Overflow{});
  // The match must be exact: surplus bytes are refused as well as missing ones, whereas
  // from_storage accepts a buffer larger than the view needs.
  if (expected != byte_count) return fail(TensorError::ByteLengthMismatch{expected, byte_count});
  return {};
}

}  // namespace

Tensor::Result<Tensor> Tensor::from_slice(std::span<const std::uint8_t> bytes, std::span<const std::int64_t> shape,
                                          DType dtype) {
  // Checking before the copy means that a wrong length or shape costs no allocation.
  if (auto ok = check_packed(bytes.size(), shape, dtype); !ok) return tl::unexpected(ok.error());
  return from_storage(Storage::from_slice(bytes), dtype, Shape(shape.begin(), shape.end()), std::nullopt, 0);
}

Tensor::Result<Tensor> Tensor::from_vec(std::vector<std::uint8_t>&& bytes, Shape shape, DType dtype) {
  if (auto ok = check_packed(bytes.size(), shape, dtype); !ok) {
    // Frees the caller's buffer on failure too, so the vector is given up whether or not a tensor
    // results.
    std::vector<std::uint8_t>().swap(bytes);
    return tl::unexpected(ok.error());
  }
  return from_storage(Storage::adopt(std::move(bytes)), dtype, std::move(shape), std::nullopt, 0);
}

// ---- queries ---------------------------------------------------------------

std::uint64_t Tensor::numel() const {
  // No overflow check is needed: from_storage multiplied the same extents in the same order, and
  // also made sure that the product times the element size fits.
  std::uint64_t n = 1;
  for (std::int64_t d : shape_) n *= static_cast<std::uint64_t>(d);
  return n;
}

std::uint64_t Tensor::nbytes() const { return numel() * element_size(dtype_); }

bool Tensor::is_contiguous() const {
  if (!strides_) return true;
  std::uint64_t running = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const auto extent = static_cast<std::uint64_t>(shape_[i]);
    // A dimension of extent 1 is never stepped along, so its stride is irrelevant: shape {2, 1, 3}
    // with strides {3, 99, 1} still counts as contiguous.
    if (extent == 1) continue;
    if (extent == 0) return true;
    if (static_cast<std::uint64_t>((*strides_)[i]) != running) return false;
    // The product of the trailing extents can overflow when a zero extent stands further forward,
    // as in {0, 2^62, 4}. Saturating avoids a wrapped value that might match a stride by chance.
    running = saturating_mul(running, extent);
  }
  return true;
}

Tensor::Shape Tensor::effective_strides() const { return strides_ ? *strides_ : contiguous_strides(shape_); }

// Calls emit(pointer, byte count) for runs of elements in row-major order of
// the shape. Offsets stay inside the range checked by from_storage.
template <typename Emit>
void Tensor::for_each_element(Emit&& emit) const {
  const std::uint64_t n = numel();
  if (n == 0) return;
  const std::uint8_t* base = storage_.as_slice().data() + byte_offset_;
  const std::size_t elem = element_size(dtype_);
  if (is_contiguous()) {
    // The whole tensor goes out as a single run, so packed data costs one copy however many
    // dimensions it has.
    emit(base, n * elem);
    return;
  }
  const Shape strides = effective_strides();
  const std::size_t rank = shape_.size();  // >= 1: a 0-dimensional tensor is contiguous
  const auto inner_extent = static_cast<std::uint64_t>(shape_[rank - 1]);
  const auto inner_stride = static_cast<std::uint64_t>(strides[rank - 1]);

  // Holds the position in every dimension but the last, which is handled a row at a time. For rank
  // 1 it is empty and the loop below runs once.
  std::vector<std::uint64_t> index(rank - 1, 0);
  std::uint64_t outer_offset = 0;  // elements, for the current outer index
  // Each turn emits one full row. Shape {2, 3} with strides {4, 1} emits elements 0 to 2, then
  // elements 4 to 6. inner_extent is not zero because n is not, so the loop always advances.
  for (std::uint64_t done = 0; done < n; done += inner_extent) {
    const std::uint8_t* row = base + outer_offset * elem;
    if (inner_stride == 1) {
      emit(row, inner_extent * elem);
    } else {
      for (std::uint64_t j = 0; j < inner_extent; ++j) emit(row + j * inner_stride * elem, elem);
    }
    // Advance the outer dimensions like an odometer, last one first.
    for (std::size_t d = rank - 1; d-- > 0;) {
      outer_offset += static_cast<std::uint64_t>(strides[d]);
      if (++index[d] < static_cast<std::uint64_t>(shape_[d])) break;
      // index[d] has just reached the extent, so this takes back all the steps made along
      // dimension d before the carry moves to the dimension in front of it.
      outer_offset -= index[d] * static_cast<std::uint64_t>(strides[d]);
      index[d] = 0;
    }
  }
}

// Appends after whatever out already holds, and the reserve allows for both parts.
void Tensor::gather_into(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + nbytes());
  for_each_element([&](const std::uint8_t* p, std::size_t len) { out.insert(out.end(), p, p + len); });
}

void Tensor::gather_into(ByteAppender& out) const {
  for_each_element([&](const std::uint8_t* p, std::size_t len) { out.append(p, len); });
}

ContiguousBytes Tensor::to_contiguous_bytes() const {
  // Contiguous data is passed on as a slice of the existing storage together with a handle to it;
  // only a strided layout pays for a gathered copy.
  if (is_contiguous()) return ContiguousBytes(storage_, storage_.as_slice().subspan(byte_offset_, nbytes()));
  std::vector<std::uint8_t> out;
  gather_into(out);
  return ContiguousBytes(std::move(out));
}

// ---- reshaping and stacking -----------------------------------------------

Tensor::Result<Tensor> Tensor::reshape(std::span<const std::int64_t> new_shape) const {
  const std::uint64_t count = numel();
  Shape shape(new_shape.begin(), new_shape.end());

  const auto inferred = std::count(shape.begin(), shape.end(), std::int64_t{-1});
  if (inferred > 1) return fail(TensorError::AmbiguousReshape{});
  // The -1 extent becomes the element count divided by the product of the others: 12 elements into
  // {3, -1} gives known = 3 and a missing extent of 4.
  if (inferred == 1) {
    std::uint64_t known = 1;
    for (std::int64_t d : shape) {
      if (d == -1) continue;
      if (d < -1) return fail(TensorError::NegativeDim{d});
      if (mul_overflows(known, static_cast<std::uint64_t>(d), known)) return fail(TensorError::Overflow{});
    }
    // The zero test must come first, since it guards the remainder and the division below. A zero
    // among the known extents would also leave the missing one undetermined.
    if (known == 0 || count % known != 0) return fail(TensorError::NumelMismatch{count, known});
    const std::uint64_t missing = count / known;
    for (auto& d : shape)
      if (d == -1) d = static_cast<std::int64_t>(missing);
  }
  auto new_count = checked_numel(shape);
  if (!new_count) return tl::unexpected(new_count.error());
  if (*new_count != count) return fail(TensorError::NumelMismatch{count, *new_count});

  // Row-major order is unchanged by a reshape, so contiguous data keeps its storage and offset and
  // only the shape differs. Old strides do not carry over to a new shape, so other layouts are
  // packed first.
  if (is_contiguous()) return from_storage(storage_, dtype_, std::move(shape), std::nullopt, byte_offset_);
  Storage packed = Storage::aligned_with(nbytes(), [&](ByteAppender& out) { gather_into(out); });
  return from_storage(std::move(packed), dtype_, std::move(shape), std::nullopt, 0);
}

Tensor::Result<Tensor> Tensor::stack(std::span<const Tensor> tensors) {
  if (tensors.empty()) return fail(TensorError::EmptyStack{});
  const Tensor& first = tensors.front();
  // Strides and offsets are not compared, so packed and strided tensors can be stacked together;
  // gathering brings them all to the same layout.
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (tensors[i].dtype_ != first.dtype_ || tensors[i].shape_ != first.shape_)
      return fail(TensorError::StackMismatch{i});
  }
  std::uint64_t total = 0;
  if (mul_overflows(first.nbytes(), tensors.size(), total) ||
      tensors.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(TensorError::Overflow{});

  Shape shape;
  shape.reserve(first.shape_.size() + 1);
  // The tensor count becomes the new leading extent: three tensors of shape {2, 2} give {3, 2, 2}.
  shape.push_back(static_cast<std::int64_t>(tensors.size()));
  shape.insert(shape.end(), first.shape_.begin(), first.shape_.end());

  Storage packed = Storage::aligned_with(total, [&](ByteAppender& out) {
    // Every tensor appends to the same buffer in turn, so tensor i starts at byte i *
    // first.nbytes().
    for (const Tensor& t : tensors) t.gather_into(out);
  });
  return from_storage(std::move(packed), first.dtype_, std::move(shape), std::nullopt, 0);
}

Tensor::Result<std::vector<Tensor>> Tensor::unstack() const {
  if (shape_.empty()) return fail(TensorError::UnstackScalar{});
  const Shape strides = effective_strides();
  // Distance in bytes between neighbouring slices. A packed {2, 3} tensor of 2-byte elements has
  // leading stride 3, so step is 6 and the two views start 0 and 6 bytes past byte_offset_.
  std::uint64_t step = 0;
  if (mul_overflows(static_cast<std::uint64_t>(strides[0]), element_size(dtype_), step))
    return fail(TensorError::Overflow{});

  const Shape rest(shape_.begin() + 1, shape_.end());
  std::optional<Shape> rest_strides;
  // Without explicit strides each slice is itself packed, so the views need none either.
  if (strides_) rest_strides.emplace(strides_->begin() + 1, strides_->end());

  std::vector<Tensor> out;
  const auto count = static_cast<std::uint64_t>(shape_[0]);
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t offset = 0;
    // A zero-element tensor may carry strides whose offsets never had to fit.
    if (mul_overflows(i, step, offset) || add_overflows(offset, byte_offset_, offset))
      return fail(TensorError::Overflow{});
    // Each view shares this tensor's storage, so nothing is copied and the buffer lives as long as
    // any view does.
    auto view = from_storage(storage_, dtype_, rest, rest_strides, offset);
    if (!view) return tl::unexpected(view.error());
    out.push_back(std::move(*view));
  }
  return out;
}

// ---- comparison and debug form --------------------------------------------

bool operator==(const Tensor& a, const Tensor& b) {
  // Strides, offset and storage form play no part: a strided view equals a packed copy with the
  // same elements.
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
  const auto x = a.to_contiguous_bytes();
  const auto y = b.to_contiguous_bytes();
  // Elements are compared as raw bytes, so floats follow their bit patterns: identical NaNs are
  // equal, while 0.0 and -0.0 differ. The size test keeps memcmp from receiving a possibly null
  // pointer for empty data.
  return x.size() == y.size() && (x.size() == 0 || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

std::string debug_string(const Tensor& t) {
  // Prints the strides as stored, not the effective ones, so None marks a tensor that relies on
  // the packed layout.
  std::string strides = t.strides() ? fmt::format("Some([{}])", fmt::join(*t.strides(), ", ")) : "None";
  return fmt::format("Tensor {{ storage: {}, dtype: {}, shape: [{}], strides: {}, byte_offset: {} }}",
                     debug_string(t.storage()), debug_name(t.dtype()), fmt::join(t.shape(), ", "), strides,
                     t.byte_offset());
}

}  // namespace korvex_spaces
