// The byte encoding of one leaf of a space value (Box, Discrete,
// MultiBinary, MultiDiscrete, Text) and back, the fixed byte length of a leaf
// of a spec, and the integer, tensor and UTF-8 pieces underneath. No leaf
// carries a header: both sides take dtype and shape from the agreed spec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"
#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/tensor.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_grpc::wire {

using ::korvex_grpc::error::ProtocolError;

// Immutable bytes that keep their owner alive: either a slice of a tensor's
// storage (no copy) or a buffer of their own. Copies share the bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string owned);
  explicit SharedBytes(std::vector<std::uint8_t> owned);
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), data_(view.data()), size_(view.size()) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // The object keeping the bytes alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One leaf value in the layout of its leaf spec. A packed tensor is not
// copied: the result points into its storage.
tl::expected<SharedBytes, ProtocolError> encode_leaf(const korvex_spaces::SpaceValue& value,
                                                     const korvex_spaces::SpaceSpec& spec);
// The same encoding appended to `out`, copying a packed tensor's bytes once.
// On failure `out` may hold part of the leaf.
tl::expected<void, ProtocolError> append_leaf(const korvex_spaces::SpaceValue& value,
                                              const korvex_spaces::SpaceSpec& spec, std::string& out);

// A new value from one leaf's bytes. A Box leaf is copied once into new
// aligned tensor storage and never aliases `bytes`.
tl::expected<korvex_spaces::SpaceValue, ProtocolError> decode_leaf(korvex_spaces::ByteSpan bytes,
                                                                   const korvex_spaces::SpaceSpec& spec);

// Encoded length of every leaf of `spec`; Text, Dict, Tuple and unspecified
// specs have none.
tl::expected<std::size_t, ProtocolError> leaf_stride(const korvex_spaces::SpaceSpec& spec);

// OutOfRange when the integer does not fit the dtype.
tl::expected<void, ProtocolError> range_check(std::int64_t value, korvex_spaces::DType dtype);

// Little-endian elements of `dtype`, one per integer (no range check).
tl::expected<korvex_spaces::Bytes, ProtocolError> encode_int_sequence(std::span<const std::int64_t> values,
                                                                      korvex_spaces::DType dtype);
// Float elements must hold exact 64-bit integers; uint64 elements keep their
// bit pattern.
tl::expected<std::vector<std::int64_t>, ProtocolError> decode_int_sequence(korvex_spaces::ByteSpan bytes,
                                                                           korvex_spaces::DType dtype);

// Packed row-major bytes of a tensor: a slice of its storage when it is
// already packed, otherwise its elements gathered once.
SharedBytes tensor_wire_bytes(const korvex_spaces::Tensor& tensor);

// An owned copy of valid UTF-8.
tl::expected<std::string, ProtocolError> decode_utf8(korvex_spaces::ByteSpan bytes);

// A failed flatten (EncodeError) or assembly (DecodeError) of a structured value.
ProtocolError structural_encode(korvex_spaces::SpaceError error);
ProtocolError structural_decode(korvex_spaces::SpaceError error);

}  // namespace korvex_grpc::wire
