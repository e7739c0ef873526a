/*
 * Checks a space description against the rules of its kind, stopping at the first broken rule and
 * returning it as a SpaceError with the path of the offending space. Control enters at the root
 * path, validate_space_at dispatches on the kind, and the Dict and Tuple validators call back into
 * it for their children with a longer path. Within a validator the order of tests matters, since
 * early ones establish what later ones rely on, such as positive extents before a product or exact
 * byte lengths before elements are decoded. No state is kept between calls, and a
 * default-constructed SpaceCheck means success.
 */
#include "korvex_spaces/validate.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"

namespace korvex_spaces {
namespace {

// The result converts to any expected type with a SpaceError, so validators can return it
// directly. The path is copied into the error, which therefore outlives the buffer that the view
// points at.
tl::unexpected<SpaceError> fail(std::string_view path, std::string message) {
  return tl::unexpected(SpaceError{std::string(path), std::move(message)});
}

// Bits of an integer dtype's element (8 for Uint8/Int8, ...).
int integer_bits(DType d) { return static_cast<int>(element_size(d)) * 8; }

// NaN has to be tested first: every ordered comparison with NaN is false, so low > high alone
// would let it through. Equal bounds pass and describe a single admitted value.
SpaceCheck validate_f64_uniform(const BoxBounds::Uniform& b, DType dtype, std::string_view path) {
  if (std::isnan(b.low) || std::isnan(b.high)) return fail(path, "[Box] scalar bounds invalid: NaN bound");
  if (b.low > b.high) return fail(path, "[Box] scalar bounds invalid: low > high");
  if (auto r = reject_non_integral_int_bound(b.low, "low", dtype, path); !r) return r;
  return reject_non_integral_int_bound(b.high, "high", dtype, path);
}

SpaceCheck validate_f64_elementwise(const BoxBounds::Elementwise& b, std::uint64_t numel, DType dtype,
                                    std::string_view path) {
  if (b.low.size() != b.high.size()) return fail(path, "[Box] tensor bounds invalid: low/high length mismatch");
  // Together with the previous test this fixes both lists at numel entries, so the loop can index
  // low and high with the same i.
  if (static_cast<std::uint64_t>(b.low.size()) != numel)
    return fail(path, fmt::format("[Box] tensor bounds invalid: expected length {}", numel));
  for (std::size_t i = 0; i < b.low.size(); ++i) {
    const double lo = b.low[i];
    const double hi = b.high[i];
    if (std::isnan(lo) || std::isnan(hi))
      return fail(path, fmt::format("[Box] tensor bounds invalid: NaN bound at element {}", i));
    if (lo > hi) return fail(path, fmt::format("[Box] tensor bounds invalid: low>high at element {}", i));
    // The errors from these two calls name the bound and its value but not the element index,
    // unlike the NaN and ordering errors above.
    if (auto r = reject_non_integral_int_bound(lo, "low", dtype, path); !r) return r;
    if (auto r = reject_non_integral_int_bound(hi, "high", dtype, path); !r) return r;
  }
  return {};
}

bool is_nan(const Scalar& s) { return s.is_float() && std::isnan(s.as_float()); }

}  // namespace

SpaceCheck validate_space(const SpaceSpec& spec) { return validate_space_at(spec, kRootPath); }

// The kind validators also come back here when handed a spec of another kind. That cannot loop,
// because the dispatch is on the spec's actual kind, whose own validator then finds its payload.
SpaceCheck validate_space_at(const SpaceSpec& spec, std::string_view path) {
  switch (spec.type()) {
    case SpaceType::Unspecified: return fail(path, "spec must be set");
    case SpaceType::Box: return validate_box_at(spec, path);
    case SpaceType::Discrete: return validate_discrete_at(spec, path);
    case SpaceType::MultiBinary: return validate_multibinary_at(spec, path);
    case SpaceType::MultiDiscrete: return validate_multidiscrete_at(spec, path);
    case SpaceType::Text: return validate_text_at(spec, path);
    case SpaceType::Dict: return validate_dict_at(spec, path);
    case SpaceType::Tuple: return validate_tuple_at(spec, path);
  }
  // Reached only for a code outside the enumerators, since every case above returns.
  return fail(path, "spec must be set");
}

SpaceCheck validate_box_at(const SpaceSpec& spec, std::string_view path) {
  const BoxSpec* box = spec.as_box();
  if (box == nullptr) return validate_space_at(spec, path);
  if (spec.shape.empty()) return fail(path, "[Box] shape must be set (rank >= 1)");
  if (spec.dtype == DType::Unspecified) return fail(path, "[Box] dtype must be set");
  for (std::size_t i = 0; i < spec.shape.size(); ++i)
    if (spec.shape[i] < 1) return fail(path, fmt::format("[Box] shape[{}] must be > 0", i));
  // The extents are already known to be at least 1, so none can only mean overflow here.
  const auto count = numel(spec.shape);
  if (!count) return fail(path, "Box.shape product overflowed");
  if (!box->bounds) return fail(path, "[Box] bounds must be set");

  // Has one overload per bounds form, as std::visit requires, so a new form has to be handled here
  // before this compiles. It keeps references and views, which is fine because it is used only
  // within this call.
  struct Visitor {
    const SpaceSpec& spec;
    std::uint64_t numel;
    std::string_view path;
    SpaceCheck operator()(const BoxBounds::Unbounded&) const { return {}; }
    SpaceCheck operator()(const BoxBounds::Uniform& b) const { return validate_f64_uniform(b, spec.dtype, path); }
    SpaceCheck operator()(const BoxBounds::Elementwise& b) const {
      return validate_f64_elementwise(b, numel, spec.dtype, path);
    }
    SpaceCheck operator()(const BoxBounds::TypedUniform& b) const {
      // A typed uniform bound is one element whatever the shape, hence the count of 1; the
      // elementwise form needs one for each Box element.
      return validate_typed_bounds(b.low, b.high, 1, spec.dtype, path);
    }
    SpaceCheck operator()(const BoxBounds::TypedElementwise& b) const {
      return validate_typed_bounds(b.low, b.high, numel, spec.dtype, path);
    }
  };
  return std::visit(Visitor{spec, *count, path}, box->bounds->form);
}

// Decides whether an f64 bound can be turned into an integer dtype without changing which values
// it admits. Only the side that would change the set is limited: for Uint8 a low of -5 or a high
// of 300 passes, as clamping to 0 or 255 admits the same values, but a low of 256 or a high of -1
// is refused.
SpaceCheck reject_non_integral_int_bound(double bound, std::string_view name, DType dtype, std::string_view path) {
  // Other dtypes skip all the tests, so infinite bounds are accepted for them.
  if (!is_integer(dtype)) return {};
  if (!std::isfinite(bound) || bound != std::trunc(bound))
    return fail(path, fmt::format("[Box] integer-dtype bound {}={} must be a finite whole number", name,
                                  korvex_base::float_text(bound)));
  const int bits = integer_bits(dtype);
  // The name is more than message text: it selects the side to test, and anything but "low" is
  // treated as a high bound.
  const bool is_low = name == "low";
  bool representable;
  if (is_unsigned(dtype)) {
    // A low at or above 2^bits, or a high below 0, would saturate onto a bound
    // that admits values the f64 bound excludes.
    representable = is_low ? bound < std::ldexp(1.0, bits) : bound >= 0.0;
  } else {
    // The signed range is shifted by half: with 8 bits a low must be below 128 and a high at least
    // -128. Powers of two are exact in a double, whereas 2^63 - 1 is not, hence the strict
    // comparison for low.
    representable = is_low ? bound < std::ldexp(1.0, bits - 1) : bound >= -std::ldexp(1.0, bits - 1);
  }
  if (!representable)
    return fail(path,
                fmt::format("[Box] integer-dtype bound {}={} is not representable in {} and would saturate to a "
                            "different admitted set",
                            name, korvex_base::float_text(bound), display_name(dtype)));
  return {};
}

tl::expected<std::vector<Scalar>, ScalarError> decode_typed(ByteSpan bytes, DType dtype) {
  return decode_scalars(bytes, dtype);
}

// Checks bounds given as packed elements of the dtype. They need no whole-number or saturation
// test, because they already are values of that dtype.
SpaceCheck validate_typed_bounds(ByteSpan low, ByteSpan high, std::uint64_t count, DType dtype,
                                 std::string_view path) {
  if (dtype == DType::Unspecified) return fail(path, "[Box] dtype must be set");
  const std::uint64_t elem = element_size(dtype);
  std::uint64_t expected = 0;
  // Without this test a wrapped product could match a short buffer: 2^61 elements of 8 bytes would
  // wrap to 0 expected bytes. The exact length match that follows keeps the element reads below
  // inside both buffers.
  if (__builtin_mul_overflow(count, elem, &expected)) return fail(path, "Box typed bounds length overflowed");
  if (low.size() != expected || high.size() != expected)
    return fail(path, fmt::format("[Box] typed bounds invalid: expected {} bytes each ({} x {}-byte {}), got "
                                  "low={}, high={}",
                                  expected, count, elem, display_name(dtype), low.size(), high.size()));
  // Element by element, so a large elementwise Box is checked without
  // building scalar lists.
  for (std::uint64_t i = 0; i < count; ++i) {
    const Scalar lo = decode_one(low.data() + i * elem, dtype);
    const Scalar hi = decode_one(high.data() + i * elem, dtype);
    if (is_nan(lo) || is_nan(hi))
      return fail(path, fmt::format("[Box] typed bounds invalid: NaN bound at element {}", i));
    // Only greater is refused, so equal bounds pass. An unordered result would pass too, which is
    // why NaN is ruled out first.
    if (lo.cmp_typed(hi, dtype) == std::partial_ordering::greater)
      return fail(path, fmt::format("[Box] typed bounds invalid: low>high at element {}", i));
  }
  return {};
}

// Validates the range start to start + n - 1 against one of the three accepted dtypes.
SpaceCheck validate_discrete_at(const SpaceSpec& spec, std::string_view path) {
  const DiscreteSpec* d = spec.as_discrete();
  if (d == nullptr) return validate_space_at(spec, path);
  if (!spec.shape.empty()) return fail(path, "[Discrete] shape must be empty");
  if (spec.dtype == DType::Unspecified) return fail(path, "[Discrete] dtype must be set");
  if (spec.dtype != DType::Uint8 && spec.dtype != DType::Int32 && spec.dtype != DType::Int64)
    return fail(path, fmt::format("[Discrete] Discrete.dtype must be an integer type; got {}", debug_name(spec.dtype)));
  if (d->n < 1) return fail(path, "[Discrete] n must be > 0");
  std::int64_t last = 0;
  // n is at least 1 by now, so n - 1 cannot overflow. Adding n - 1 and not n lets a range end
  // exactly at the largest int64, as with that start and n = 1.
  if (__builtin_add_overflow(d->start, d->n - 1, &last)) return fail(path, "[Discrete] start + (n-1) overflowed i64");
  // The values are consecutive, so testing both ends covers the whole range. For Uint8, start 250
  // with n = 6 ends at 255 and passes; n = 7 ends at 256 and fails.
  for (std::int64_t v : {d->start, last})
    if (!check_int_in_dtype_range(v, spec.dtype))
      return fail(path, fmt::format("[Discrete] value {} does not fit dtype {}", v, display_name(spec.dtype)));
  return {};
}

SpaceCheck validate_multibinary_at(const SpaceSpec& spec, std::string_view path) {
  if (spec.as_multi_binary() == nullptr) return validate_space_at(spec, path);
  if (spec.shape.empty()) return fail(path, "[MultiBinary] shape must be set (rank >= 1)");
  // Judged by element width, not by a list of dtypes.
  if (element_size(spec.dtype) > 1)
    return fail(path, fmt::format("[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got {}",
                                  display_name(spec.dtype)));
  if (spec.dtype == DType::Unspecified) return fail(path, "[MultiBinary] dtype must be set");
  for (std::size_t i = 0; i < spec.shape.size(); ++i)
    if (spec.shape[i] < 1) return fail(path, fmt::format("[MultiBinary] shape[{}] must be > 0", i));
  // A count that does not fit 64 bits can never be held as a value; refuse it
  // here so sampling, conformance and the codecs never see it.
  if (!numel(spec.shape)) return fail(path, "MultiBinary.shape product overflowed");
  return {};
}

SpaceCheck validate_multidiscrete_at(const SpaceSpec& spec, std::string_view path) {
  const MultiDiscreteSpec* md = spec.as_multi_discrete();
  if (md == nullptr) return validate_space_at(spec, path);
  if (spec.shape.empty()) return fail(path, "[MultiDiscrete] shape must be set (rank >= 1)");
  if (spec.dtype == DType::Unspecified) return fail(path, "[MultiDiscrete] dtype must be set");
  if (!is_integer(spec.dtype))
    return fail(path, fmt::format("[MultiDiscrete] dtype must be an integer type, got {}", display_name(spec.dtype)));
  // A signed product, unlike the one from numel(), so it must stay below 2^63. As the extents are
  // positive it is at least 1, which makes the later cast to unsigned exact.
  std::int64_t numel = 1;
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] <= 0) return fail(path, fmt::format("[MultiDiscrete] MultiDiscrete.shape[{}] must be > 0", i));
    if (__builtin_mul_overflow(numel, spec.shape[i], &numel)) return fail(path, "MultiDiscrete.shape product overflowed");
  }
  if (md->nvec.empty()) return fail(path, "[MultiDiscrete] nvec must be non-empty");
  for (std::size_t j = 0; j < md->nvec.size(); ++j) {
    const std::int64_t n = md->nvec[j];
    if (n <= 0) return fail(path, fmt::format("[MultiDiscrete] nvec[{}] must be > 0", j));
    // Values count from 0, so n - 1 is the largest one: for Uint8, 256 passes with 255 and 257
    // fails with 256.
    if (!check_int_in_dtype_range(n - 1, spec.dtype))
      return fail(path, fmt::format("[MultiDiscrete] nvec[{}] - 1 = {} does not fit dtype {}", j, n - 1,
                                    display_name(spec.dtype)));
  }
  // The shape only arranges the entries of nvec: {2, 3} needs exactly 6 of them.
  if (static_cast<std::uint64_t>(md->nvec.size()) != static_cast<std::uint64_t>(numel))
    return fail(path, "[MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)");
  return {};
}

SpaceCheck validate_text_at(const SpaceSpec& spec, std::string_view path) {
  const TextSpec* t = spec.as_text();
  if (t == nullptr) return validate_space_at(spec, path);
  if (!spec.shape.empty()) return fail(path, "[Text] shape must be empty");
  if (spec.dtype != DType::Uint8) return fail(path, "[Text] dtype must be uint8");
  // A minimum of at least 1 rules out spaces that admit empty text.
  if (t->min_length <= 0) return fail(path, "[Text] min_length must be > 0");
  if (t->max_length <= 0) return fail(path, "[Text] max_length must be > 0");
  if (t->max_length < t->min_length) return fail(path, "[Text] min_length must be <= max_length");
  return {};
}

SpaceCheck validate_dict_at(const SpaceSpec& spec, std::string_view path) {
  const DictSpec* d = spec.as_dict();
  if (d == nullptr) return validate_space_at(spec, path);
  if (!spec.shape.empty()) return fail(path, "[Dict] shape must be empty");
  if (spec.dtype != DType::Unspecified) return fail(path, "[Dict] dtype must be 'UNSPECIFIED'");
  // Must precede the loop, which uses one index for both lists. Two empty lists pass, so a Dict
  // without entries is valid.
  if (d->keys.size() != d->spaces.size()) return fail(path, "[Dict] keys/spaces length mismatch");
  // Holds views into the spec's own keys, which stay unchanged and alive for the whole call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(d->keys.size());
  for (std::size_t i = 0; i < d->keys.size(); ++i) {
    const std::string& key = d->keys[i];
    if (key.empty()) return fail(path, "[Dict] keys must be non-empty");
    if (!seen.insert(key).second) return fail(path, fmt::format("[Dict] keys must be unique; duplicate: {}", korvex_base::escaped_in_place(key)));
    // Runs after the key tests, so the child's path is built from a non-empty key not seen earlier
    // in this Dict. A child's error is returned unchanged, already carrying its full path.
    if (auto r = validate_space_at(d->spaces[i], dict_entry_path(path, key)); !r) return r;
  }
  return {};
}

SpaceCheck validate_tuple_at(const SpaceSpec& spec, std::string_view path) {
  const TupleSpec* t = spec.as_tuple();
  if (t == nullptr) return validate_space_at(spec, path);
  if (!spec.shape.empty()) return fail(path, "[Tuple] shape must be empty");
  if (spec.dtype != DType::Unspecified) return fail(path, "[Tuple] dtype must be 'UNSPECIFIED'");
  // Items are checked in order and the first failure ends the walk; an empty Tuple passes.
  for (std::size_t i = 0; i < t->spaces.size(); ++i)
    if (auto r = validate_space_at(t->spaces[i], tuple_item_path(path, i)); !r) return r;
  return {};
}

}  // namespace korvex_spaces
