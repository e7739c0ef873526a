// Immutable, reference-counted byte buffers under every tensor. Buffers the
// system fills itself start on a 64-byte boundary; a byte vector handed over
// by a caller is adopted as it is, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvex_spaces {

// Alignment of the data start of every buffer the system fills.
inline constexpr std::size_t kStorageAlignment = 64;

// The write end handed to the fill operation of `Storage::aligned_with`.
// Appends past the requested length are cut off, and whatever the fill leaves
// unwritten reads as zero bytes, so a wrong fill can never expose stale heap
// memory or write out of bounds.
class ByteAppender {
 public:
  ByteAppender(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

  void append(const void* src, std::size_t n) {
    std::size_t room = capacity_ - len_;
    if (n > room) n = room;
    if (n != 0) std::memcpy(data_ + len_, src, n);
    len_ += n;
  }
  void append(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  void push_back(std::uint8_t b) {
    if (len_ < capacity_) data_[len_++] = b;
  }

  std::size_t size() const { return len_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_;
  std::size_t capacity_;
  std::size_t len_ = 0;
};

class Storage {
 public:
  enum class Form : std::uint8_t { Aligned, Adopted };

  // New aligned storage holding a copy of `bytes`.
  static Storage from_slice(std::span<const std::uint8_t> bytes);

  // New aligned storage of `len` bytes written by `fill(ByteAppender&)`.
  template <typename Fill>
  static Storage aligned_with(std::size_t len, Fill&& fill) {
    Storage s = allocate_aligned(len);
    ByteAppender out(s.mutable_data(), len);
    std::forward<Fill>(fill)(out);
    s.zero_tail(out.size());
    return s;
  }

  // Takes the vector over unchanged: no copy, its own alignment.
  static Storage adopt(std::vector<std::uint8_t>&& bytes);

  // Empty aligned storage, so a default-constructed tensor part is valid.
  Storage();

  std::span<const std::uint8_t> as_slice() const;
  std::size_t size() const { return as_slice().size(); }
  Form form() const;

  // True when both handles hold the same buffer.
  bool shares_buffer_with(const Storage& other) const { return impl_ == other.impl_; }
  // Number of handles on the buffer (for diagnostics and tests).
  long use_count() const { return impl_.use_count(); }
  // An owner handle that keeps the buffer alive, for zero-copy byte views
  // handed to other layers.
  std::shared_ptr<const void> keep_alive() const { return impl_; }

 private:
  struct Impl;
  explicit Storage(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static Storage allocate_aligned(std::size_t len);
  std::uint8_t* mutable_data();
  void zero_tail(std::size_t written);

  std::shared_ptr<Impl> impl_;
};

// Debug form: Storage(Aligned(AlignedBytes { offset: 0, len: 4 })) or
// Storage(Adopted(len: 4)).
std::string debug_string(const Storage& s);

}  // namespace korvex_spaces
