// An owned, type-erased error kept inside another error: the holder can ask
// whether it is of a given concrete type and take it back unchanged, so a
// caller can rebuild its own error kind from what a lower layer reported.
#pragma once

#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

namespace korvex_runtime {

class ErrorSource {
 public:
  template <typename E>
  explicit ErrorSource(E error) : holder_(std::make_unique<Holder<E>>(std::move(error))) {}

  ErrorSource(const ErrorSource& o) : holder_(o.holder_ ? o.holder_->clone() : nullptr) {}
  ErrorSource& operator=(const ErrorSource& o) {
    if (this != &o) holder_ = o.holder_ ? o.holder_->clone() : nullptr;
    return *this;
  }
  ErrorSource(ErrorSource&&) noexcept = default;
  ErrorSource& operator=(ErrorSource&&) noexcept = default;

  template <typename E>
  bool is() const {
    return get<E>() != nullptr;
  }

  template <typename E>
  const E* get() const {
    if (!holder_ || holder_->type() != typeid(E)) return nullptr;
    return &static_cast<const Holder<E>*>(holder_.get())->value;
  }

  // The error itself when it is an E; the source is left empty then. None,
  // and the source untouched, for any other type.
  template <typename E>
  std::optional<E> take() {
    if (!is<E>()) return std::nullopt;
    E out = std::move(static_cast<Holder<E>*>(holder_.get())->value);
    holder_.reset();
    return out;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& type() const = 0;
    virtual std::unique_ptr<Base> clone() const = 0;
  };
  template <typename E>
  struct Holder final : Base {
    explicit Holder(E e) : value(std::move(e)) {}
    const std::type_info& type() const override { return typeid(E); }
    std::unique_ptr<Base> clone() const override { return std::make_unique<Holder>(value); }
    E value;
  };

  std::unique_ptr<Base> holder_;
};

}  // namespace korvex_runtime
