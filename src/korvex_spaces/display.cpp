/*
 * Builds the one-line text of a space by walking its spec and appending to one string. to_string
 * starts with an empty buffer; append_spec_text picks the form by kind and calls itself for the
 * children of Dict and Tuple, so nested text lands in place. Box bounds are first reduced to a low
 * and a high text, whose numbers go through fmt_f64.
 */
#include "korvex_spaces/display.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>

#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"
#include "korvex_spaces/typed_bound.hpp"

namespace korvex_spaces {
namespace {

// "[…]": U+2026 between brackets.
constexpr const char* kElementwiseBound = "[\xE2\x80\xA6]";

void append_shape(std::string& out, std::span<const std::int64_t> dims) {
  out.push_back('(');
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", dims[i]);
  }
  // A single dimension keeps a trailing comma, as a Python tuple does, so {3} does not read as a
  // plain parenthesised number.
  if (dims.size() == 1) out.push_back(',');
  out.push_back(')');
}

}  // namespace

std::string fmt_shape(std::span<const std::int64_t> dims) {
  std::string out;
  append_shape(out, dims);
  return out;
}

std::string fmt_f64(double x) { return korvex_base::float_text_point(x); }

std::string typed_one(ByteSpan bytes, DType dtype) {
  const auto first = decode_typed_one(bytes, dtype);
  // A failed decode ends here as a placeholder, so bad bound bytes never stop the rest of the spec
  // from printing.
  return first ? fmt_f64(*first) : std::string("?");
}

std::pair<std::string, std::string> box_bounds_summary(const std::optional<BoxBounds>& bounds, DType dtype) {
  if (!bounds) return {"-inf", "inf"};
  return std::visit(
      [dtype](const auto& b) -> std::pair<std::string, std::string> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BoxBounds::Unbounded>) {
          return {"-inf", "inf"};
        } else if constexpr (std::is_same_v<B, BoxBounds::Uniform>) {
          return {fmt_f64(b.low), fmt_f64(b.high)};
        } else if constexpr (std::is_same_v<B, BoxBounds::TypedUniform>) {
          return {typed_one(b.low, dtype), typed_one(b.high, dtype)};
        } else {
          // Per-element bounds are not read, which keeps the text short however large the box is.
          return {kElementwiseBound, kElementwiseBound};
        }
      },
      bounds->form);
}

void append_spec_text(std::string& out, const SpaceSpec& spec) {
  // The iterator appends to the same string as the direct appends below, so both styles can be
  // mixed and the pieces stay in order.
  auto it = std::back_inserter(out);
  // A spec without a kind still shows its shape: {2, 3} gives "Unspecified((2, 3))".
  if (!spec.kind) {
    out += "Unspecified(";
    append_shape(out, spec.shape);
    out.push_back(')');
    return;
  }
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, BoxSpec>) {
          const auto [low, high] = box_bounds_summary(k.bounds, spec.dtype);
          fmt::format_to(it, "Box({}, {}, ", low, high);
          append_shape(out, spec.shape);
          fmt::format_to(it, ", {})", display_name(spec.dtype));
        } else if constexpr (std::is_same_v<K, DiscreteSpec>) {
          // The start is shown only when it is not zero: n = 5 gives "Discrete(5)", and with start
          // 2 "Discrete(5, start=2)".
          if (k.start == 0)
            fmt::format_to(it, "Discrete({})", k.n);
          else
            fmt::format_to(it, "Discrete({}, start={})", k.n, k.start);
        } else if constexpr (std::is_same_v<K, MultiBinarySpec>) {
          out += "MultiBinary(";
          append_shape(out, spec.shape);
          out.push_back(')');
        } else if constexpr (std::is_same_v<K, MultiDiscreteSpec>) {
          fmt::format_to(it, "MultiDiscrete([{}])", fmt::join(k.nvec, ", "));
        } else if constexpr (std::is_same_v<K, TextSpec>) {
          if (k.charset.empty())
            fmt::format_to(it, "Text({}, {})", k.min_length, k.max_length);
          else
            fmt::format_to(it, "Text({}, {}, charset={})", k.min_length, k.max_length,
                           korvex_base::quoted(k.charset));
        } else if constexpr (std::is_same_v<K, DictSpec>) {
          out += "Dict(";
          // Keys and spaces are parallel lists whose lengths are not checked here; stopping at the
          // shorter keeps both indexes in range, and leftover entries are not shown.
          const std::size_t n = std::min(k.keys.size(), k.spaces.size());
          for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ", ";
            out += korvex_base::quoted(k.keys[i]);
            out += ": ";
            append_spec_text(out, k.spaces[i]);
          }
          out.push_back(')');
        } else if constexpr (std::is_same_v<K, TupleSpec>) {
          out += "Tuple(";
          for (std::size_t i = 0; i < k.spaces.size(); ++i) {
            if (i > 0) out += ", ";
            append_spec_text(out, k.spaces[i]);
          }
          out.push_back(')');
        }
      },
      spec.kind->value);
}

std::string to_string(const SpaceSpec& spec) {
  std::string out;
  append_spec_text(out, spec);
  return out;
}

}  // namespace korvex_spaces
