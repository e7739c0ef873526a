/*
 * Turns single JSON values into the numeric types of a spec, or into a message string, and keeps
 * no state between calls. The integer readers switch on the JSON kind, so 3 is accepted where 3.0
 * is refused, while de_number takes whatever to_double converts. The list and pair readers build
 * on the scalar ones and stop at the first bad element, passing its message up unchanged. In the
 * optional forms null is a success holding nullopt, so a caller has to test the Read before it
 * looks at the optional inside.
 */
#include "korvex_adapters/spec/numbers.hpp"

#include <limits>

#include <fmt/format.h>

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_adapters/spec/internal/forms.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {
namespace {

using korvex_base::json::Kind;
using internal::number_text;

// Returns the bare unexpected and not a Read, so the same helper converts to the return type of
// whichever reader calls it.
tl::unexpected<std::string> type_error(const Value& v, std::string_view expected) {
  return tl::unexpected(korvex_base::json::invalid_type(korvex_base::json::found_text(v), expected));
}

// Count rules for a number; none for other JSON types.
std::optional<Read<std::uint32_t>> count_of_number(const Value& v) {
  // An Int is refused whatever its sign, so a non-negative integer passes only when the Value
  // holds it as UInt.
  switch (v.kind()) {
    case Kind::UInt: {
      const auto u = std::get<std::uint64_t>(v.data);
      // Must come before the narrowing cast: 4294967297 would otherwise wrap to 1 and be accepted.
      if (u > kMaxCount)
        return Read<std::uint32_t>(tl::unexpected(fmt::format(
            "must be a non-negative integer no larger than {}, got {}", kMaxCount, u)));
      return Read<std::uint32_t>(static_cast<std::uint32_t>(u));
    }
    case Kind::Int:
    case Kind::Float:
      return Read<std::uint32_t>(tl::unexpected(fmt::format("must be a non-negative integer, got {}", number_text(v))));
    // The empty optional means "not a number", which lets de_count and de_opt_count_pair each word
    // their own type error.
    default: return std::nullopt;
  }
}

// Shared by de_offsets and de_opt_dims, which add their own limits afterwards. An empty array
// gives an empty vector, not an error.
Read<std::vector<std::int64_t>> dims_of(const Value& v) {
  const auto* items = v.as_array();
  if (items == nullptr) return type_error(v, "a sequence");
  std::vector<std::int64_t> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto d = de_dim(item);
    if (!d) return tl::unexpected(std::move(d.error()));
    out.push_back(*d);
  }
  return out;
}

}  // namespace

Read<double> de_number(const Value& v) {
  double d = 0;
  if (!v.to_double(d)) return type_error(v, "a number");
  return d;
}

Read<std::uint32_t> de_count(const Value& v) {
  // The outer optional tells whether v was a number, the inner Read whether it was an acceptable
  // one: -1 gets the count message, a string falls through to the type error.
  if (auto r = count_of_number(v)) return std::move(*r);
  return type_error(v, "a non-negative integer");
}

Read<std::int64_t> de_dim(const Value& v) {
  // Held unsigned so that the comparison with u has no signed operand; 9223372036854775808 is the
  // first value refused, and everything below it survives the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (v.kind()) {
    case Kind::Int: return std::get<std::int64_t>(v.data);
    case Kind::UInt: {
      const auto u = std::get<std::uint64_t>(v.data);
      if (u > kMax) return tl::unexpected(fmt::format("a whole number no larger than {}, got {}", kMax, u));
      return static_cast<std::int64_t>(u);
    }
    case Kind::Float: return tl::unexpected(fmt::format("a whole number, got {}", number_text(v)));
    default: return type_error(v, "a whole number");
  }
}

Read<Range> de_range(const Value& v) {
  const auto* items = v.as_array();
  if (items == nullptr) return type_error(v, "a range, a pair of numbers [min, max]");
  auto count_error = [&] {
    return tl::unexpected(fmt::format("range must be a pair of numbers [min, max], got {}", items->size()));
  };
  // Elements are read before the length is fully judged, which fixes the message: [] reports 0
  // elements, ["a"] reports the bad element, [1] reports 1, and [1, 2, "x"] reports 3 because the
  // third is not read.
  if (items->empty()) return count_error();
  auto min = de_number((*items)[0]);
  if (!min) return tl::unexpected(std::move(min.error()));
  if (items->size() < 2) return count_error();
  auto max = de_number((*items)[1]);
  if (!max) return tl::unexpected(std::move(max.error()));
  if (items->size() > 2) return count_error();
  // Equal ends pass, so [2, 2] is a valid range of one point.
  if (*min > *max)
    return tl::unexpected(fmt::format("range [min, max] must have min <= max, got [{}, {}]", number_text(Value(*min)),
                                      number_text(Value(*max))));
  return Range{*min, *max};
}

Read<std::optional<double>> de_opt_number(const Value& v) { return de_opt<double>(v, de_number); }

Read<std::optional<Range>> de_opt_range(const Value& v) { return de_opt<Range>(v, de_range); }

Read<std::optional<Pair>> de_opt_count_pair(const Value& v) {
  if (v.is_null()) return std::optional<Pair>{};
  Pair size;
  if (const auto* items = v.as_array()) {
    std::vector<std::uint32_t> sides;
    sides.reserve(items->size());
    // Every element is read before the length check, unlike in de_range: [1, 2, "x"] fails on the
    // string, and [1, 2, 3] on having 3 elements.
    for (const Value& item : *items) {
      auto c = de_count(item);
      if (!c) return tl::unexpected(std::move(c.error()));
      sides.push_back(*c);
    }
    if (sides.size() != 2)
      return tl::unexpected(
          fmt::format("a size is an integer or a pair [height, width], got {} element(s)", sides.size()));
    size = Pair{sides[0], sides[1]};
  } else if (auto c = count_of_number(v)) {
    if (!*c) return tl::unexpected(std::move(c->error()));
    // One integer fills both sides, so 224 gives height 224 and width 224.
    size = Pair{**c, **c};
  } else {
    return type_error(v, "a size, an integer or a pair [height, width]");
  }
  // Applies to both forms. A 0 passes the count rules and is caught here, and a lone 5000 is
  // reported as a height, since height is tested first.
  if (size.height < 1 || size.height > kMaxSide)
    return tl::unexpected(internal::between_message("height", kMaxSide, size.height));
  if (size.width < 1 || size.width > kMaxSide)
    return tl::unexpected(internal::between_message("width", kMaxSide, size.width));
  return std::optional<Pair>(size);
}

Read<std::optional<std::vector<std::int32_t>>> de_offsets(const Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::int32_t>>{};
  auto dims = dims_of(v);
  if (!dims) return tl::unexpected(std::move(dims.error()));
  std::vector<std::int32_t> out;
  out.reserve(dims->size());
  for (std::int64_t d : *dims) {
    // The offsets were read as 64-bit values so that 3000000000 can be refused with its own number
    // instead of wrapping. Negative offsets are allowed.
    if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
      return tl::unexpected(fmt::format("a frame offset must fit in 32 bits, got {}", d));
    out.push_back(static_cast<std::int32_t>(d));
  }
  return std::optional<std::vector<std::int32_t>>(std::move(out));
}

Read<std::optional<std::vector<std::int64_t>>> de_opt_dims(const Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::int64_t>>{};
  auto dims = dims_of(v);
  if (!dims) return tl::unexpected(std::move(dims.error()));
  // Set at the first -1, so [-1, 4, -1] fails at its third entry while [-1, 0] passes. An empty
  // list passes too and stays distinct from null.
  bool inferred = false;
  for (std::int64_t d : *dims) {
    if (d < -1) return tl::unexpected(fmt::format("a reshape dimension is -1 (infer) or a non-negative size, got {}", d));
    if (d == -1) {
      if (inferred) return tl::unexpected(std::string("reshape allows at most one -1 (infer) dimension"));
      inferred = true;
    }
  }
  return std::optional<std::vector<std::int64_t>>(std::move(*dims));
}

}  // namespace korvex_adapters::spec
