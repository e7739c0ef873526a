#include "korvex_spaces/storage.hpp"

#include <new>

#include <fmt/format.h>

namespace korvex_spaces {

namespace {

struct AlignedFree {
  void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{kStorageAlignment}); }
};

}  // namespace

// One buffer in one of two forms. The aligned form comes from an aligned
// allocation, so its data starts at offset 0 of the block: no pad bytes are
// needed in front of it.
struct Storage::Impl {
  Form form = Form::Aligned;
  std::unique_ptr<std::uint8_t[], AlignedFree> aligned;
  std::size_t aligned_len = 0;
  std::vector<std::uint8_t> adopted;
};

Storage::Storage() {
  static const std::shared_ptr<Impl> empty = allocate_aligned(0).impl_;
  impl_ = empty;
}

Storage Storage::allocate_aligned(std::size_t len) {
  auto impl = std::make_shared<Impl>();
  impl->form = Form::Aligned;
  // operator new with an alignment never returns null for a zero size, so an
  // empty buffer still has an aligned, distinct data start.
  impl->aligned.reset(static_cast<std::uint8_t*>(::operator new(len, std::align_val_t{kStorageAlignment})));
  impl->aligned_len = len;
  return Storage(std::move(impl));
}

std::uint8_t* Storage::mutable_data() { return impl_->aligned.get(); }

void Storage::zero_tail(std::size_t written) {
  if (written < impl_->aligned_len) std::memset(impl_->aligned.get() + written, 0, impl_->aligned_len - written);
}

Storage Storage::from_slice(std::span<const std::uint8_t> bytes) {
  return aligned_with(bytes.size(), [&](ByteAppender& out) { out.append(bytes); });
}

Storage Storage::adopt(std::vector<std::uint8_t>&& bytes) {
  auto impl = std::make_shared<Impl>();
  impl->form = Form::Adopted;
  impl->adopted = std::move(bytes);
  return Storage(std::move(impl));
}

std::span<const std::uint8_t> Storage::as_slice() const {
  if (impl_->form == Form::Adopted) return {impl_->adopted.data(), impl_->adopted.size()};
  return {impl_->aligned.get(), impl_->aligned_len};
}

Storage::Form Storage::form() const { return impl_->form; }

std::string debug_string(const Storage& s) {
  if (s.form() == Storage::Form::Adopted) return fmt::format("Storage(Adopted(len: {}))", s.size());
  return fmt::format("Storage(Aligned(AlignedBytes {{ offset: 0, len: {} }}))", s.size());
}

}  // namespace korvex_spaces
