// DLPack exchange of tensors: the structures of the DLPack standard (legacy
// DLManagedTensor and version 1.0 DLManagedTensorVersioned, declared here
// because system headers may predate 1.0), zero-copy export holders that keep
// a tensor's storage alive, and the checked copy of a foreign DLTensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/tensor.hpp"

namespace korvex_spaces::dlpack {

// Layouts follow the DLPack 1.0 C header field for field.
struct DLDevice {
  std::int32_t device_type;
  std::int32_t device_id;
};

struct DLDataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;  // in elements; null means C-contiguous
  std::uint64_t byte_offset;
};

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

struct DLPackVersion {
  std::uint32_t major;
  std::uint32_t minor;
};

struct DLManagedTensorVersioned {
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  std::uint64_t flags;
  DLTensor dl_tensor;
};

inline constexpr std::int32_t kDLCPU = 1;
inline constexpr std::uint8_t kDLInt = 0;
inline constexpr std::uint8_t kDLUInt = 1;
inline constexpr std::uint8_t kDLFloat = 2;
inline constexpr std::uint8_t kDLBool = 6;
inline constexpr std::uint64_t kFlagReadOnly = 1;
inline constexpr std::uint64_t kFlagIsCopied = 2;
inline constexpr std::uint32_t kMajorVersion = 1;
inline constexpr std::uint32_t kMinorVersion = 0;

// (code, bits, lanes 1) of a dtype; none for Unspecified.
std::optional<DLDataType> to_dl_dtype(DType dtype);
// The dtype of a DLPack type: lanes 1 and one of the twelve (code, bits) pairs.
std::optional<DType> from_dl_dtype(DLDataType dl);

struct DlpackError {
  std::string message;
};
inline const std::string& to_string(const DlpackError& e) { return e.message; }

// Copies the elements a DLTensor describes into new contiguous storage,
// checking the device, dtype, dims and the reachable byte range (overflowing
// sizes, strides or offsets are refused before anything is read).
tl::expected<Tensor, DlpackError> copy_dl_tensor(const DLTensor& dl);

// Zero-copy exports: the returned structure points into the tensor's storage
// and holds a reference on it until its deleter runs. Fails only for a tensor
// whose dtype has no DLPack type ("dtype Unspecified has no DLPack representation").
tl::expected<DLManagedTensor*, DlpackError> export_legacy(const Tensor& tensor);
tl::expected<DLManagedTensorVersioned*, DlpackError> export_versioned(const Tensor& tensor, bool read_only);

// The deleters stored in exported structures; null does nothing. Safe on any
// thread: they touch only the holder and the storage's atomic count.
void legacy_deleter(DLManagedTensor* managed) noexcept;
void versioned_deleter(DLManagedTensorVersioned* managed) noexcept;

}  // namespace korvex_spaces::dlpack
