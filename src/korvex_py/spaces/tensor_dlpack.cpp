// DLPack capsules for `Tensor`: export holders are owned by the capsule until
// a consumer renames it to "used_..." and takes over the deleter.
#include "korvex_py/spaces/tensor_dlpack.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/dlpack.hpp"

namespace korvex_py {

namespace dl = korvex_spaces::dlpack;
using korvex_spaces::Tensor;

namespace {

// A capsule stores the pointer to its name, not a copy, so the name must outlive the capsule;
// string literals do. Export, destructors and import share these constants, and the change from
// the plain to the "used_" form is what marks a capsule as consumed.
constexpr const char* kLegacyName = "dltensor";
constexpr const char* kVersionedName = "dltensor_versioned";
constexpr const char* kUsedLegacyName = "used_dltensor";
constexpr const char* kUsedVersionedName = "used_dltensor_versioned";

// A capsule renamed by its consumer is no longer valid under its export name
// and is left alone: the consumer calls the deleter.
void legacy_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kLegacyName)) return;
  auto* managed = static_cast<dl::DLManagedTensor*>(PyCapsule_GetPointer(capsule, kLegacyName));
  // DLPack lets a producer leave the deleter null, so it is tested before the call.
  if (managed && managed->deleter) managed->deleter(managed);
}

// Makes the same ownership test against the versioned name. The two holder structs have different
// layouts, so each kind of capsule needs the destructor that casts to its own type.
void versioned_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kVersionedName)) return;
  auto* managed = static_cast<dl::DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, kVersionedName));
  if (managed && managed->deleter) managed->deleter(managed);
}

// Between the export and PyCapsule_New the holder belongs to this function; from then on the
// capsule's destructor answers for it.
nb::object export_legacy_capsule(const Tensor& tensor) {
  auto managed = dl::export_legacy(tensor);
  if (!managed) raise_buffer_error(managed.error().message);
  PyObject* capsule = PyCapsule_New(*managed, kLegacyName, legacy_capsule_destructor);
  if (!capsule) {
    // No capsule was made, so no destructor will run; without this call the holder would leak.
    dl::legacy_deleter(*managed);
    throw nb::python_error();
  }
  return nb::steal(capsule);
}

// Follows the same ownership steps as the legacy export. `read_only` is passed on to the holder,
// which is how a consumer learns whether it may write.
nb::object export_versioned_capsule(const Tensor& tensor, bool read_only) {
  auto managed = dl::export_versioned(tensor, read_only);
  if (!managed) raise_buffer_error(managed.error().message);
  PyObject* capsule = PyCapsule_New(*managed, kVersionedName, versioned_capsule_destructor);
  if (!capsule) {
    dl::versioned_deleter(*managed);
    throw nb::python_error();
  }
  return nb::steal(capsule);
}

// A pair read from a 2-tuple, each item through `item`.
template <typename T, typename Item>
std::optional<std::pair<T, T>> arg_opt_pair(nb::handle obj, const char* name, Item&& item) {
  // None means the argument was not given, which callers keep apart from a given pair.
  if (obj.is_none()) return std::nullopt;
  return with_param_note(name, [&] {
    if (!PyTuple_Check(obj.ptr())) raise_not_instance(obj, "tuple");
    Py_ssize_t size = PyTuple_Size(obj.ptr());
    // For example, (1, 0) is read as the pair 1 and 0, while (1,) is refused with "got tuple of
    // length 1".
    if (size != 2) raise_value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", size));
    T first = item(nb::handle(PyTuple_GetItem(obj.ptr(), 0)));
    T second = item(nb::handle(PyTuple_GetItem(obj.ptr(), 1)));
    return std::make_pair(first, second);
  });
}

}  // namespace

// Takes a capsule as it is, or asks the object for one with a plain `__dlpack__()` call. No
// max_version is passed, so a producer such as this module's own Tensor answers with a legacy
// capsule.
korvex_spaces::Tensor import_dlpack_tensor(nb::handle obj) {
  // Holding a reference keeps the capsule alive until the copy is done, also when it is the
  // temporary returned by `__dlpack__`.
  nb::object capsule = nb::borrow(obj);
  // A capsule already consumed bears a "used_" name, fails both tests and ends in the TypeError
  // below, so it cannot be imported twice.
  if (!PyCapsule_IsValid(capsule.ptr(), kLegacyName) && !PyCapsule_IsValid(capsule.ptr(), kVersionedName)) {
    if (!has_attr(obj, "__dlpack__"))
      raise_type_error("expected a DLPack capsule or an object implementing __dlpack__");
    capsule = call_method0(obj, "__dlpack__");
    if (!PyCapsule_IsValid(capsule.ptr(), kLegacyName) && !PyCapsule_IsValid(capsule.ptr(), kVersionedName))
      raise_type_error("__dlpack__ did not return a DLPack capsule");
  }

  if (PyCapsule_IsValid(capsule.ptr(), kVersionedName)) {
    auto* managed = static_cast<dl::DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule.ptr(), kVersionedName));
    if (!managed) throw nb::python_error();
    // The major version is checked before the tensor is read, because a newer major version may
    // lay out the struct differently.
    if (managed->version.major > dl::kMajorVersion)
      raise_value_error(fmt::format("unsupported DLPack major version {}", managed->version.major));
    // The copy comes before the rename: if it fails, the capsule still has its export name and its
    // destructor frees the holder.
    auto tensor = dl::copy_dl_tensor(managed->dl_tensor);
    if (!tensor) raise_value_error(tensor.error().message);
    // Renaming must come before the deleter call. Otherwise the capsule's destructor would later
    // find the export name and release the same holder again.
    if (PyCapsule_SetName(capsule.ptr(), kUsedVersionedName) != 0) throw nb::python_error();
    if (managed->deleter) managed->deleter(managed);
    return std::move(*tensor);
  }

  auto* managed = static_cast<dl::DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), kLegacyName));
  if (!managed) throw nb::python_error();
  auto tensor = dl::copy_dl_tensor(managed->dl_tensor);
  if (!tensor) raise_value_error(tensor.error().message);
  // The legacy path keeps the same order: copy, rename, then delete.
  if (PyCapsule_SetName(capsule.ptr(), kUsedLegacyName) != 0) throw nb::python_error();
  if (managed->deleter) managed->deleter(managed);
  return std::move(*tensor);
}

void add_dlpack_members(nb::class_<PyTensor>& cls) {
  cls.def(
      "__dlpack__",
      [](const PyTensor& self, nb::handle stream, nb::handle max_version, nb::handle dl_device, nb::handle copy) {
        // The three arguments are parsed before `stream` is looked at, so a malformed one is
        // reported first.
        auto version = arg_opt_pair<std::int64_t>(max_version, "max_version", extract_i64);
        auto device = arg_opt_pair<std::int32_t>(dl_device, "dl_device", extract_i32);
        std::optional<bool> copy_flag = arg_opt_bool(copy, "copy");
        if (!stream.is_none()) raise_buffer_error("stream must be None for CPU tensors");
        // An absent device or (1, 0) passes; (2, 0) or (1, 1) is refused.
        if (device && (device->first != dl::kDLCPU || device->second != 0))
          raise_buffer_error(fmt::format("cannot export to device ({}, {}); only CPU (1, 0) is supported",
                                         device->first, device->second));
        // None and False both mean sharing the storage; only True makes a copy.
        const bool copied = copy_flag.value_or(false);
        std::optional<Tensor> fresh;
        if (copied) {
          auto bytes = self.tensor.to_contiguous_bytes();
          auto t = Tensor::from_slice(bytes.span(), self.tensor.shape(), self.tensor.dtype());
          if (!t) raise_buffer_error(korvex_spaces::to_string(t.error()));
          fresh = std::move(*t);
        }
        // `fresh` ends with this call, so the exported holder has to keep the storage alive by
        // itself.
        const Tensor& source = fresh ? *fresh : self.tensor;
        // Only the major number decides: (1, 0) gives a versioned capsule, (0, 8) or None a legacy
        // one. Shared storage is flagged read-only because Tensor is immutable; a copy belongs to
        // the consumer and is writable.
        if (version && version->first > 0) return export_versioned_capsule(source, !copied);
        return export_legacy_capsule(source);
      },
      nb::kw_only(), nb::arg("stream").none() = nb::none(), nb::arg("max_version").none() = nb::none(),
      nb::arg("dl_device").none() = nb::none(), nb::arg("copy").none() = nb::none(),
      nb::sig("def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None)"),
      "Export the tensor as a DLPack capsule.\n\n"
      "With `max_version` of `(1, 0)` or newer the capsule is a DLPack 1.0\n"
      "`DLManagedTensorVersioned` flagged read-only; otherwise it is a\n"
      "legacy `DLManagedTensor`. `copy=True` exports a fresh writable\n"
      "buffer. Only `stream=None` and CPU `dl_device` are accepted.");
  cls.def(
      "__dlpack_device__", [](const PyTensor&) { return nb::make_tuple(dl::kDLCPU, 0); },
      "DLPack device of the tensor data: `(kDLCPU, 0)`.");
  // None is let through the binding so that import_dlpack_tensor can refuse it with its own
  // message.
  cls.def_static(
      "from_dlpack", [](nb::handle obj) { return wrap_tensor(import_dlpack_tensor(obj)); }, nb::arg("obj").none(),
      nb::sig("def from_dlpack(obj)"),
      "Import a tensor from a DLPack capsule or any object implementing\n"
      "`__dlpack__`. Accepts both legacy and versioned capsules; the\n"
      "elements are always copied into fresh storage and the source\n"
      "capsule is consumed.");
}

}  // namespace korvex_py
