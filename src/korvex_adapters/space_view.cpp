/*
 * Turns a space spec into the plain SpaceView tree that the adapters work on, and derives a flat
 * width and a short description for them. SpaceView::from tries the spec's accessors in turn to
 * settle the kind and calls itself for the children of Dict and Tuple spaces. A Box's bounds go
 * through set_bounds, which needs decode_typed for the two forms held as bytes. Nothing here
 * reports an error to the caller: bytes that do not decode leave a bound absent, and a spec that
 * matches no accessor stays Unspecified.
 */
#include "korvex_adapters/space_view.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "korvex_spaces/scalar.hpp"

namespace korvex_adapters {

namespace ks = korvex_spaces;

std::optional<std::vector<double>> decode_typed(ks::ByteSpan bytes, ks::DType dtype) {
  auto scalars = ks::decode_scalars(bytes, dtype);
  if (!scalars) return std::nullopt;
  std::vector<double> out;
  out.reserve(scalars->size());
  for (const ks::Scalar& s : *scalars) {
    if (s.is_bool()) {
      out.push_back(s.as_bool() ? 1.0 : 0.0);
    } else if (s.is_int()) {
      // Casting back to unsigned first matters for the upper half of the range: 2^64-1 held as the
      // signed value -1 becomes about 1.8e19, not -1.0. Integers beyond 2^53 in size may be
      // rounded, as a double cannot hold them all.
      out.push_back(dtype == ks::DType::Uint64 ? static_cast<double>(static_cast<std::uint64_t>(s.as_int()))
                                               : static_cast<double>(s.as_int()));
    } else {
      out.push_back(s.as_float());
    }
  }
  return out;
}

namespace {

void set_bounds(SpaceView& view, const ks::BoxBounds& bounds, ks::DType dtype) {
  std::visit(
      [&](const auto& form) {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, ks::BoxBounds::Uniform>) {
          view.low = std::vector<double>{form.low};
          view.high = std::vector<double>{form.high};
        } else if constexpr (std::is_same_v<F, ks::BoxBounds::Elementwise>) {
          view.low = form.low;
          view.high = form.high;
        } else if constexpr (std::is_same_v<F, ks::BoxBounds::TypedUniform> ||
                             std::is_same_v<F, ks::BoxBounds::TypedElementwise>) {
          // Each side decodes on its own, so one bound can be present while the other is absent.
          view.low = decode_typed(form.low, dtype);
          view.high = decode_typed(form.high, dtype);
        }
      },
      bounds.form);
}

}  // namespace

SpaceView SpaceView::from(const ks::SpaceSpec& spec) {
  SpaceView view;
  view.shape = spec.shape;
  view.dtype = std::string(ks::display_name(spec.dtype));
  if (const auto* box = spec.as_box()) {
    view.kind = ViewKind::Box;
    if (box->bounds) set_bounds(view, *box->bounds, spec.dtype);
  } else if (spec.as_discrete()) {
    view.kind = ViewKind::Discrete;
  } else if (spec.as_multi_binary()) {
    view.kind = ViewKind::MultiBinary;
  } else if (spec.as_multi_discrete()) {
    view.kind = ViewKind::MultiDiscrete;
  } else if (spec.as_text()) {
    view.kind = ViewKind::Text;
  } else if (const auto* dict = spec.as_dict()) {
    view.kind = ViewKind::Dict;
    view.keys = dict->keys;
    view.children.reserve(dict->spaces.size());
    for (const auto& sub : dict->spaces) view.children.push_back(from(sub));
  } else if (const auto* tuple = spec.as_tuple()) {
    view.kind = ViewKind::Tuple;
    view.children.reserve(tuple->spaces.size());
    for (const auto& sub : tuple->spaces) view.children.push_back(from(sub));
  }
  // A spec that matched no branch still carries its shape and dtype name here.
  return view;
}

std::uint32_t view_width(const SpaceView& view) {
  std::uint64_t product = 1;
  for (std::int64_t d : view.shape) {
    const std::uint64_t dim = d < 0 ? 0 : static_cast<std::uint64_t>(d);
    // On overflow the builtin leaves a wrapped product, so it is replaced by the 64-bit maximum.
    // Later dimensions keep it there, except a 0, which still brings the width to 0.
    if (__builtin_mul_overflow(product, dim, &product)) product = std::numeric_limits<std::uint64_t>::max();
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Shape {65536, 65536} gives 4294967296, one more than 32 bits hold, and comes out as
  // 4294967295.
  return static_cast<std::uint32_t>(product < kMax ? product : kMax);
}

// The rank shows up only in the text for a Box.
std::string describe_space(std::uint64_t rank, ViewKind kind) {
  switch (kind) {
    case ViewKind::Box: return fmt::format("a {}-D Box", rank);
    case ViewKind::Discrete: return "a Discrete space";
    case ViewKind::MultiBinary: return "a MultiBinary space";
    case ViewKind::MultiDiscrete: return "a MultiDiscrete space";
    case ViewKind::Text: return "a Text space";
    case ViewKind::Dict: return "a Dict space";
    case ViewKind::Tuple: return "a Tuple space";
    case ViewKind::Unspecified: break;
  }
  return "an unspecified space";
}

}  // namespace korvex_adapters
