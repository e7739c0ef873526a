// An ordered, non-empty preference list over a closed vocabulary, written as
// one name or an array of names. Names outside the vocabulary are kept as
// written; whoever uses the set decides what they mean.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// A closed vocabulary read through accept sets. Specialisations provide
//   static std::optional<T> from_wire(std::string_view);  // exact match
//   static std::string_view wire_name(T);
template <typename T>
struct WireVocab;

struct UnknownWord {
  std::string text;
  friend bool operator==(const UnknownWord&, const UnknownWord&) = default;
};

namespace detail {
// The texts of an accept set in order, repeats dropped (first kept).
tl::expected<std::vector<std::string>, std::string> accept_set_texts(const korvex_base::json::Value& v);
}  // namespace detail

template <typename T>
class AcceptSet {
 public:
  using Entry = std::variant<T, UnknownWord>;

  static tl::expected<AcceptSet, std::string> read(const korvex_base::json::Value& v) {
    auto texts = detail::accept_set_texts(v);
    if (!texts) return tl::unexpected(std::move(texts.error()));
    AcceptSet set;
    set.entries_.reserve(texts->size());
    for (std::string& t : *texts) {
      if (auto known = WireVocab<T>::from_wire(t))
        set.entries_.emplace_back(*known);
      else
        set.entries_.emplace_back(UnknownWord{std::move(t)});
    }
    return set;
  }

  // The set holding one known value.
  static AcceptSet single(T value) {
    AcceptSet set;
    set.entries_.emplace_back(std::move(value));
    return set;
  }

  const std::vector<Entry>& entries() const { return entries_; }

  // The first entry of the vocabulary, unknown ones passed over.
  std::optional<T> first_known() const {
    for (const Entry& e : entries_)
      if (const T* known = std::get_if<T>(&e)) return *known;
    return std::nullopt;
  }

  bool contains(const T& value) const {
    for (const Entry& e : entries_)
      if (const T* known = std::get_if<T>(&e); known && *known == value) return true;
    return false;
  }

  // Wire names of known entries and kept texts of unknown ones, in order.
  std::vector<std::string> wire_names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
      if (const T* known = std::get_if<T>(&e))
        out.emplace_back(WireVocab<T>::wire_name(*known));
      else
        out.push_back(std::get<UnknownWord>(e).text);
    }
    return out;
  }

  friend bool operator==(const AcceptSet&, const AcceptSet&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace korvex_adapters::spec
