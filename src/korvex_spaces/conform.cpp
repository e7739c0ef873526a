/*
 * Checks a value against a space spec and reports what is wrong together with the path where it
 * was found. The public entry points wrap a root text in a Path and enter a node function;
 * conform_node picks the node by the spec's type, and the Dict and Tuple nodes call back into it
 * for their children. Results have three grades: conforming, violation (a Box bound, text length
 * or charset is broken) and mismatch (wrong structure, NaN, or a discrete value out of range). A
 * mismatch ends the walk at once, while the first violation is held until the remaining children
 * or elements have been searched for a mismatch. ValidationPolicy turns the grade into pass,
 * warning or reject.
 */
#include "korvex_spaces/conform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_base/text.hpp"

namespace korvex_spaces {

using korvex_base::escaped_in_place;

namespace {

// A path that is only turned into text when an error is reported, so that a
// conforming value costs no string building at all.
class Path {
 public:
  // Holds a view, not a copy, so the root text must outlive the Path and its descendants.
  explicit Path(std::string_view root) : text_(root) {}
  // Keeps a pointer to the parent and a view of the key. Both stay valid because a child Path is a
  // temporary of the recursive call, while its parent and the spec belong to callers still on the
  // stack.
  Path(const Path& parent, std::string_view key) : parent_(&parent), text_(key), kind_(Kind::Key) {}
  Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), kind_(Kind::Index) {}

  // Recurses up to the root first and appends one step per level on the way back, so the cost
  // grows with depth but is paid only for an error.
  std::string render() const {
    switch (kind_) {
      case Kind::Key:
        return dict_entry_path(parent_->render(), text_);
      case Kind::Index:
        return tuple_item_path(parent_->render(), index_);
      case Kind::Root:
        break;
    }
    return std::string(text_);
  }

 private:
  enum class Kind : std::uint8_t { Root, Key, Index };
  // Null only for Kind::Root; render dereferences it for the other two kinds.
  const Path* parent_ = nullptr;
  std::string_view text_;
  std::size_t index_ = 0;
  Kind kind_ = Kind::Root;
};

// The path becomes text here, while the chain of parents is still alive; a Path must not be kept
// for later rendering.
SpaceError error_at(const Path& path, std::string message) {
  return SpaceError::invalid(path.render(), std::move(message));
}
// For faults that outrank a violation: the Dict and Tuple nodes return a child's mismatch without
// looking further.
ConformOutcome mismatch_at(const Path& path, std::string message) {
  return ConformOutcome::mismatch(error_at(path, std::move(message)));
}
// For values of the right structure that break a limit. This is the one grade that
// ValidationPolicy may let through.
ConformOutcome violation_at(const Path& path, std::string message) {
  return ConformOutcome::violation(error_at(path, std::move(message)));
}

// Dimensions 2 and 3 give "[2, 3]"; an empty shape gives "[]".
std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Declared ahead because the Dict and Tuple nodes recurse through it.
ConformOutcome conform_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path);

// ---- Discrete and MultiDiscrete ----------------------------------------------

tl::expected<void, SpaceError> discrete_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  // The kind is tested here as well as in conform_node, since contains_discrete arrives without
  // that dispatch.
  const DiscreteSpec* d = spec.as_discrete();
  if (!d) return tl::unexpected(error_at(path, "space is not Discrete"));
  const std::int64_t* v = value.as_discrete();
  if (!v) return tl::unexpected(error_at(path, "expected Discrete value"));

  // start <= v and v - start < n, in unsigned arithmetic so nothing overflows.
  const bool in_range = *v >= d->start && d->n > 0 &&
                        static_cast<std::uint64_t>(*v) - static_cast<std::uint64_t>(d->start) <
                            static_cast<std::uint64_t>(d->n);
  // With start = -5 and n = 10, the value 4 gives a difference of 9 and passes, while 5 gives 10
  // and fails. For start = INT64_MIN and a value of INT64_MAX the unsigned difference is 2^64 - 1,
  // where a signed subtraction would overflow.
  if (in_range) return {};

  // From here on the work serves only the message: the exclusive end start + n may not fit in
  // int64, so it is built as text.
  std::string end;
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(d->start, d->n, &sum)) {
    end = fmt::format("{}", sum);
  } else if (d->n > 0) {
    // A positive n can overflow only upwards: start = INT64_MAX with n = 1 ends at 2^63, one past
    // the largest int64.
    end = "i64::MAX+1";
  } else {
    // Only a spec that validation refuses (n <= 0) can fall below the range;
    // both parts are negative, so the end is minus the sum of magnitudes.
    const std::uint64_t a = std::uint64_t{0} - static_cast<std::uint64_t>(d->start);
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 has no int64
    // form. For start = INT64_MIN and n = -1 the magnitudes are 2^63 and 1, and the text is
    // "-9223372036854775809".
    const std::uint64_t b = std::uint64_t{0} - static_cast<std::uint64_t>(d->n);
    std::uint64_t magnitude = 0;
    // Each magnitude is at most 2^63, so the sum overflows only when both equal 2^63, and then it
    // is exactly 2^64. That is why a fixed text is enough.
    end = __builtin_add_overflow(a, b, &magnitude) ? std::string("-18446744073709551616")
                                                    : fmt::format("-{}", magnitude);
  }
  return tl::unexpected(error_at(path, fmt::format("value {} not in range [{}, {})", *v, d->start, end)));
}

tl::expected<void, SpaceError> multidiscrete_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  const MultiDiscreteSpec* md = spec.as_multi_discrete();
  if (!md) return tl::unexpected(error_at(path, "space is not MultiDiscrete"));
  const auto* values = value.as_multi_discrete();
  if (!values) return tl::unexpected(error_at(path, "expected MultiDiscrete value"));
  // The loop below indexes nvec with positions of the value, so the two lengths must be equal
  // before it starts.
  if (values->size() != md->nvec.size())
    return tl::unexpected(error_at(
        path, fmt::format("MultiDiscrete size mismatch: expected {}, got {}", md->nvec.size(), values->size())));
  for (std::size_t i = 0; i < values->size(); ++i) {
    const std::int64_t v = (*values)[i];
    // The upper limit is exclusive: an nvec entry of 3 admits 0, 1 and 2. The first offending
    // position in flat order is the one reported.
    if (v < 0 || v >= md->nvec[i])
      return tl::unexpected(error_at(path, fmt::format("value[{}] = {} not in range [0, {})", i, v, md->nvec[i])));
  }
  return {};
}

// ---- MultiBinary -------------------------------------------------------------

ConformOutcome multibinary_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  if (!spec.as_multi_binary()) return mismatch_at(path, "space is not MultiBinary");
  const Bytes* bytes = value.as_multi_binary();
  if (!bytes) return mismatch_at(path, "expected MultiBinary value");
  // numel gives no count for a shape with an invalid or too-large dimension, so such a spec ends
  // as a mismatch rather than being compared with a meaningless size.
  const auto expected = numel(spec.shape);
  if (!expected) return mismatch_at(path, "MultiBinary shape has an invalid or too-large dimension");
  // One byte is expected per element, so a shape of (2, 3) needs 6 bytes.
  if (bytes->size() != *expected)
    return mismatch_at(path, fmt::format("MultiBinary size mismatch: expected {}, got {}", *expected, bytes->size()));
  return ConformOutcome::conforms();
}

// ---- Text ----------------------------------------------------------------------

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Starting at i + 1 makes the result at least 1, even on a stray continuation byte, so the loop
  // in text_node is sure to advance. For the bytes C3 A9 the second matches the 10xxxxxx pattern
  // and the length is 2.
  std::size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  return j - i;
}

ConformOutcome text_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  const TextSpec* t = spec.as_text();
  if (!t) return mismatch_at(path, "space is not Text");
  const std::string* text = value.as_text();
  if (!text) return mismatch_at(path, "expected Text value");

  // Limits count code points, not bytes: a text of one ASCII letter and one two-byte character has
  // length 2, though it takes 3 bytes.
  const auto length = static_cast<std::int64_t>(korvex_base::count_code_points(*text));
  // Both limits are inclusive, and length is settled before the charset, so a text that breaks
  // both is reported for its length.
  if (length < t->min_length)
    return violation_at(path, fmt::format("text length {} below minimum {}", length, t->min_length));
  if (length > t->max_length)
    return violation_at(path, fmt::format("text length {} exceeds maximum {}", length, t->max_length));

  // An empty charset means no restriction; without this test it would refuse each character of the
  // text.
  if (!t->charset.empty()) {
    // UTF-8 is self-synchronising: a character's bytes occur in the charset
    // only where that same character does.
    for (std::size_t i = 0; i < text->size();) {
      // The whole sequence is looked up at once; a search byte by byte could match halves of two
      // different charset characters.
      const std::size_t len = utf8_sequence_length(*text, i);
      const std::string_view ch(text->data() + i, len);
      if (t->charset.find(ch) == std::string::npos)
        return violation_at(path, fmt::format("character '{}' not in charset", escaped_in_place(ch)));
      i += len;
    }
  }
  return ConformOutcome::conforms();
}

// ---- Dict and Tuple --------------------------------------------------------------

ConformOutcome dict_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  const DictSpec* d = spec.as_dict();
  if (!d) return mismatch_at(path, "space is not Dict");
  const ValueMap* entries = value.as_dict();
  if (!entries) return mismatch_at(path, "expected Dict value");

  // A default outcome counts as conforming, so it doubles as the mark for "no violation found
  // yet".
  ConformOutcome first_violation;
  // The smaller of the two sizes keeps the index valid in both lists.
  const std::size_t n = std::min(d->keys.size(), d->spaces.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = d->keys[i];
    auto it = entries->find(key);
    // A missing key is reported at the path of the Dict itself, because there is no child value to
    // point at.
    if (it == entries->end()) return mismatch_at(path, fmt::format("missing key '{}'", escaped_in_place(key)));
    // The key is a reference into the spec, not a temporary, because the child Path keeps only a
    // view of it.
    ConformOutcome out = conform_node(d->spaces[i], it->second, Path(path, key));
    // A child's mismatch replaces a violation held from an earlier key: if the first entry is out
    // of bounds and the second has the wrong type, the second is reported.
    if (out.is_mismatch()) return out;
    // Later violations are dropped, so the one reported is the first in the order of the spec's
    // keys.
    if (out.is_violation() && first_violation.is_conforms()) first_violation = std::move(out);
  }
  // Extra keys are looked for after the children, so a mismatch inside a child is reported ahead
  // of them. An extra key still outranks a held violation. Each entry scans the spec's key list,
  // so the cost is the product of the two sizes.
  for (const auto& entry : *entries) {
    if (std::find(d->keys.begin(), d->keys.end(), entry.first) == d->keys.end())
      return mismatch_at(path, fmt::format("unexpected key '{}'", escaped_in_place(entry.first)));
  }
  return first_violation;
}

ConformOutcome tuple_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  const TupleSpec* t = spec.as_tuple();
  if (!t) return mismatch_at(path, "space is not Tuple");
  const ValueList* items = value.as_tuple();
  if (!items) return mismatch_at(path, "expected Tuple value");
  // Equal lengths are required before the loop, which uses one index for both the specs and the
  // items.
  if (items->size() != t->spaces.size())
    return mismatch_at(path,
                       fmt::format("tuple length mismatch: expected {}, got {}", t->spaces.size(), items->size()));
  // Works as in dict_node: the first violation waits while later items may still turn up a
  // mismatch.
  ConformOutcome first_violation;
  for (std::size_t i = 0; i < items->size(); ++i) {
    ConformOutcome out = conform_node(t->spaces[i], (*items)[i], Path(path, i));
    if (out.is_mismatch()) return out;
    if (out.is_violation() && first_violation.is_conforms()) first_violation = std::move(out);
  }
  return first_violation;
}

// ---- Box ---------------------------------------------------------------------

tl::expected<std::vector<Scalar>, SpaceError> typed_bounds_node(ByteSpan bytes, std::size_t count, DType dtype,
                                                                const Path& path) {
  // Bounds are stored as raw elements of the Box's dtype, so they decode with the same dtype as
  // the value.
  auto decoded = decode_scalars(bytes, dtype);
  if (!decoded)
    return tl::unexpected(error_at(path, fmt::format("cannot decode typed Box bounds: {}",
                                                     to_string(decoded.error()))));
  // Callers rely on this exact count: box_node takes front() of uniform bounds and indexes
  // elementwise bounds up to n without further checks. A uniform float32 bound, for instance, must
  // be exactly 4 bytes.
  if (decoded->size() != count)
    return tl::unexpected(error_at(
        path, fmt::format("Box typed bounds length mismatch: expected {} elements, got {}", count, decoded->size())));
  return std::move(*decoded);
}

// One side (lows or highs) of a Box's bounds, element by element.
class BoundSide {
 public:
  static BoundSide none() { return BoundSide(); }
  // An infinite or NaN bound leaves uniform_ empty while the mode is still Uniform; present() and
  // at() then treat the side as unbounded.
  static BoundSide uniform_f64(double v) {
    BoundSide s;
    if (std::isfinite(v)) s.uniform_ = Scalar::Float(v);
    s.mode_ = Mode::Uniform;
    return s;
  }
  // Stores a pointer to the list, so the caller must keep it alive. In box_node it belongs to the
  // spec, which outlives the scan.
  static BoundSide per_element_f64(const std::vector<double>& values) {
    BoundSide s;
    s.f64_ = &values;
    s.mode_ = Mode::F64List;
    return s;
  }
  // Unlike uniform_f64 this does not filter non-finite bounds; they are left to the comparison
  // itself.
  static BoundSide uniform_typed(Scalar v) {
    BoundSide s;
    s.uniform_ = v;
    s.mode_ = Mode::Uniform;
    return s;
  }
  // Takes ownership, because the decoded list is a local of box_node's branch and would be gone
  // before the scan.
  static BoundSide per_element_typed(std::vector<Scalar> values) {
    BoundSide s;
    s.typed_ = std::move(values);
    s.mode_ = Mode::TypedList;
    return s;
  }

  // A Uniform side without a value counts as absent, so [-inf, inf] is handled like no bounds. A
  // list counts as present without a look at its elements.
  bool present() const { return mode_ != Mode::None && !(mode_ == Mode::Uniform && !uniform_); }
  // Whether every element has the same bound (possibly none), and that bound.
  bool is_uniform() const { return mode_ == Mode::None || mode_ == Mode::Uniform; }
  // Read it only when is_uniform() holds: in the list modes it is empty, which would pass for "no
  // bound".
  const std::optional<Scalar>& uniform() const { return uniform_; }

  // The bound of element j; absent for a non-finite f64 bound.
  std::optional<Scalar> at(std::size_t j) const {
    // The index is not checked here; box_node has already compared the list lengths with the
    // element count.
    switch (mode_) {
      case Mode::None:
        return std::nullopt;
      case Mode::Uniform:
        return uniform_;
      case Mode::F64List: {
        const double v = (*f64_)[j];
        // Finiteness is decided element by element, so one list can mix real bounds with open
        // ones.
        return std::isfinite(v) ? std::optional<Scalar>(Scalar::Float(v)) : std::nullopt;
      }
      case Mode::TypedList:
        return typed_[j];
    }
    return std::nullopt;
  }

 private:
  enum class Mode : std::uint8_t { None, Uniform, F64List, TypedList };
  Mode mode_ = Mode::None;
  std::optional<Scalar> uniform_;
  const std::vector<double>* f64_ = nullptr;
  std::vector<Scalar> typed_;
};

// One uniform bound turned into a plain comparison in the element's own
// number domain (i64 for the narrower integers, u64 for Uint64, f64 for
// floats), exact under the same rules as Scalar::cmp_typed.
template <typename D>
struct Threshold {
  // None constrains nothing, Always is broken by every element, and Value needs a comparison with
  // `value`.
  enum class Kind : std::uint8_t { None, Always, Value };
  Kind kind = Kind::None;
  D value{};
};

// Powers of two are exact as doubles, whereas INT64_MAX is not and would round up to 2^63. Range
// tests therefore compare with the first value past the domain.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// `low` is violated by element e when low > e; `high` when e > high.
template <typename D>
std::optional<Threshold<D>> to_threshold(const std::optional<Scalar>& bound, bool is_low) {
  using T = Threshold<D>;
  // An engaged result of kind None means "no limit on this side"; an empty optional means the
  // bound cannot be expressed in D and the general walk has to decide.
  if (!bound) return T{};
  if constexpr (std::is_floating_point_v<D>) {
    if (!bound->is_float()) return std::nullopt;
    return T{T::Kind::Value, bound->as_float()};
  } else {
    if (bound->is_int()) return T{T::Kind::Value, static_cast<D>(bound->as_int())};
    if (bound->is_bool()) return T{T::Kind::Value, static_cast<D>(bound->as_bool() ? 1 : 0)};
    const double x = bound->as_float();
    if (std::isnan(x)) return T{};  // unordered: passes
    // For an integer e: x > e exactly when ceil(x) > e, and e > x exactly
    // when e > floor(x).
    const double r = is_low ? std::ceil(x) : std::floor(x);
    // Together min and end delimit the doubles that can be cast to D; outside them the cast would
    // be undefined behaviour.
    const double min = std::is_signed_v<D> ? -kTwo63 : 0.0;
    const double end = std::is_signed_v<D> ? kTwo63 : kTwo64;  // first value past the domain
    if (is_low) {
      // No element lies under the smallest value of the domain, so a low at or below it can be
      // dropped.
      if (r <= min) return T{};
      if (r >= end) return T{T::Kind::Always, D{}};
    } else {
      if (r >= end) return T{};
      // Strictly less, because a high equal to the minimum still admits that one value. For an
      // unsigned domain a high of -0.5 floors to -1 and is broken by every element, while a high
      // of 0.0 still admits 0.
      if (r < min) return T{T::Kind::Always, D{}};
    }
    return T{T::Kind::Value, static_cast<D>(r)};
  }
}

// Whether any element lies outside [low, high] or is NaN, comparing as C.
// Fixed-size blocks without early exit inside let the compiler vectorise.
template <typename R, typename C>
bool any_outside(const std::uint8_t* data, std::size_t n, C low, C high) {
  // The tests are joined with bitwise OR to avoid branches. `e != e` is true only for NaN, which
  // both ordered comparisons would let through.
  auto outside = [&](std::size_t j) {
    R raw;
    // Copied rather than read through a cast pointer, since the byte buffer need not be aligned
    // for R.
    std::memcpy(&raw, data + j * sizeof(R), sizeof(R));
    const C e = static_cast<C>(raw);
    return static_cast<unsigned>(low > e) | static_cast<unsigned>(e > high) | static_cast<unsigned>(e != e);
  };
  // The early exit sits between blocks: 130 elements run as two blocks of 64 and a tail of 2, and
  // a hit in the first block stops there.
  constexpr std::size_t kBlock = 64;
  std::size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    unsigned acc = 0;
    for (std::size_t k = 0; k < kBlock; ++k) acc |= outside(j + k);
    if (acc != 0) return true;
  }
  unsigned acc = 0;
  for (; j < n; ++j) acc |= outside(j);
  return acc != 0;
}

// The element walk for uniform (or no) bounds, reading raw elements of type
// R as numbers of domain D without building scalars.
template <typename R, typename D>
ConformOutcome uniform_scan(const std::uint8_t* data, std::size_t n, Threshold<D> lo, Threshold<D> hi,
                            const Path& path) {
  using K = typename Threshold<D>::Kind;
  // Conforming values are the norm: a branch-free pass decides whether the
  // precise walk below is needed at all.
  if (lo.kind != K::Always && hi.kind != K::Always) {
    if constexpr (std::is_integral_v<R>) {
      // Compare in the element's own width: bounds beyond its range either
      // constrain nothing or are broken by every element.
      constexpr R rmin = std::numeric_limits<R>::lowest();
      constexpr R rmax = std::numeric_limits<R>::max();
      // Set when a bound lies wholly beyond R's range, so that any element breaks it. The scan is
      // then skipped and the walk below finds the position; with no elements that walk still
      // conforms.
      bool certain = false;
      R low = rmin;
      R high = rmax;
      if (lo.kind == K::Value) {
        // For uint8 a low of 300 exceeds 255 and is certain to fail, while a low of -5 is not
        // above 0 and leaves `low` at the type's minimum. Only a low inside the range is cast to
        // R, so the cast loses nothing.
        if (lo.value > static_cast<D>(rmax)) certain = true;
        else if (lo.value > static_cast<D>(rmin)) low = static_cast<R>(lo.value);
      }
      if (hi.kind == K::Value) {
        // The mirror case: for uint8 a high of -1 is certain to fail, and a high of 300 leaves
        // `high` at 255.
        if (hi.value < static_cast<D>(rmin)) certain = true;
        else if (hi.value < static_cast<D>(rmax)) high = static_cast<R>(hi.value);
      }
      // Bounds as wide as the type (a uint8 image in [0, 255]) hold every
      // element: there is nothing to read.
      if (!certain && low == rmin && high == rmax) return ConformOutcome::conforms();
      if (!certain && !any_outside<R, R>(data, n, low, high)) return ConformOutcome::conforms();
    } else {
      // A missing bound becomes an infinity that no element can pass, so the same scan still runs
      // and catches NaN.
      const D low = lo.kind == K::Value ? lo.value : -std::numeric_limits<D>::infinity();
      const D high = hi.kind == K::Value ? hi.value : std::numeric_limits<D>::infinity();
      if constexpr (std::is_same_v<R, float>) {
        // Narrowed outward, the bounds select exactly the same float elements.
        float low_f = static_cast<float>(low);
        // If rounding to float fell below the true low, the next float up is taken, so no float
        // under the low is admitted.
        if (static_cast<double>(low_f) < low) low_f = std::nextafter(low_f, std::numeric_limits<float>::infinity());
        float high_f = static_cast<float>(high);
        // A high of 0.1 rounds to a float slightly above 0.1; stepping down one float keeps that
        // element outside, as the comparison in double would.
        if (static_cast<double>(high_f) > high) high_f = std::nextafter(high_f, -std::numeric_limits<float>::infinity());
        if (!any_outside<R, float>(data, n, low_f, high_f)) return ConformOutcome::conforms();
      } else if (!any_outside<R, D>(data, n, low, high)) {
        return ConformOutcome::conforms();
      }
    }
  }
  // The value n stands for "nothing found", as valid positions end at n - 1.
  std::size_t first = n;
  bool below = false;
  for (std::size_t j = 0; j < n; ++j) {
    R raw;
    std::memcpy(&raw, data + j * sizeof(R), sizeof(R));
    const D e = static_cast<D>(raw);
    if constexpr (std::is_floating_point_v<D>) {
      // NaN is a mismatch and outranks a bounds violation, even one found at an earlier element.
      if (std::isnan(e)) return mismatch_at(path, fmt::format("Box value at element {} is NaN", j));
    }
    if (first != n) {
      // Floats go on after the first violation only to look for a NaN; integers cannot hold one
      // and may stop.
      if constexpr (std::is_floating_point_v<D>) continue;
      break;
    }
    // The low bound is tested first, so an element that breaks both sides, possible when low
    // exceeds high, is reported as below.
    if (lo.kind == K::Always || (lo.kind == K::Value && lo.value > e)) {
      first = j;
      below = true;
    } else if (hi.kind == K::Always || (hi.kind == K::Value && e > hi.value)) {
      first = j;
    }
  }
  if (first == n) return ConformOutcome::conforms();
  return violation_at(path, fmt::format("Box value at element {} out of bounds: {}", first,
                                        below ? "below low bound" : "above high bound"));
}

template <typename R, typename D>
std::optional<ConformOutcome> try_uniform_scan(const std::uint8_t* data, std::size_t n, const BoundSide& lower,
                                               const BoundSide& upper, const Path& path) {
  // The flag picks the rounding direction for a fractional bound on an integer dtype, so swapping
  // the two would admit or refuse the wrong elements.
  auto lo = to_threshold<D>(lower.uniform(), true);
  auto hi = to_threshold<D>(upper.uniform(), false);
  // One side that cannot be expressed is enough to hand the whole tensor to the general walk.
  if (!lo || !hi) return std::nullopt;
  return uniform_scan<R, D>(data, n, *lo, *hi, path);
}

// A faster walk for the common layouts; none when the general walk must run.
std::optional<ConformOutcome> fast_box_scan(DType dtype, const std::uint8_t* data, std::size_t n,
                                            const BoundSide& lower, const BoundSide& upper, const Path& path) {
  if (!lower.is_uniform() || !upper.is_uniform()) return std::nullopt;
  // The second type argument is the comparison domain. It must hold each value of the element type
  // exactly: int64 does for the narrower integers, uint64 needs its own domain for values from
  // 2^63 up, and double holds each float32.
  switch (dtype) {
    case DType::Uint8:
      return try_uniform_scan<std::uint8_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Uint16:
      return try_uniform_scan<std::uint16_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Uint32:
      return try_uniform_scan<std::uint32_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Uint64:
      return try_uniform_scan<std::uint64_t, std::uint64_t>(data, n, lower, upper, path);
    case DType::Int8:
      return try_uniform_scan<std::int8_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Int16:
      return try_uniform_scan<std::int16_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Int32:
      return try_uniform_scan<std::int32_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Int64:
      return try_uniform_scan<std::int64_t, std::int64_t>(data, n, lower, upper, path);
    case DType::Float32:
      return try_uniform_scan<float, double>(data, n, lower, upper, path);
    case DType::Float64:
      return try_uniform_scan<double, double>(data, n, lower, upper, path);
    // A dtype without a case here is decoded element by element in box_node.
    default:
      return std::nullopt;
  }
}

ConformOutcome box_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  const BoxSpec* box = spec.as_box();
  if (!box) return mismatch_at(path, "space is not Box");
  const Tensor* tensor = value.as_tensor();
  if (!tensor) return mismatch_at(path, "expected Box value");
  // Checked first, because the element count is taken from the tensor below and has to be the
  // spec's count too.
  if (tensor->shape() != spec.shape)
    return mismatch_at(path,
                       fmt::format("shape mismatch: expected {}, got {}",
                                   shape_text(spec.shape), shape_text(tensor->shape())));
  const DType dtype = spec.dtype;
  if (tensor->dtype() != dtype)
    return mismatch_at(path,
                       fmt::format("dtype mismatch: expected {}, got {}",
                                   debug_name(dtype), debug_name(tensor->dtype())));
  // Two unspecified dtypes pass the equality test above, so this case needs its own refusal before
  // anything is decoded.
  if (dtype == DType::Unspecified) return mismatch_at(path, "Box value dtype is unspecified");

  // Equal shapes and a checked tensor: this count fits.
  const std::size_t n = tensor->numel();

  BoundSide lower = BoundSide::none();
  BoundSide upper = BoundSide::none();
  // Without bounds both sides stay absent, the same state as the Unbounded form.
  if (box->bounds) {
    const auto& form = box->bounds->form;
    if (const auto* u = std::get_if<BoxBounds::Uniform>(&form)) {
      lower = BoundSide::uniform_f64(u->low);
      upper = BoundSide::uniform_f64(u->high);
    } else if (const auto* e = std::get_if<BoxBounds::Elementwise>(&form)) {
      // Both lists must have n entries, since BoundSide::at indexes them unchecked.
      if (e->low.size() != n || e->high.size() != n)
        return mismatch_at(path, fmt::format("Box elementwise bounds length mismatch: expected {} elements, got low={}, "
                                             "high={}",
                                             n, e->low.size(), e->high.size()));
      lower = BoundSide::per_element_f64(e->low);
      upper = BoundSide::per_element_f64(e->high);
    } else if (const auto* tu = std::get_if<BoxBounds::TypedUniform>(&form)) {
      // A count of 1 guarantees that front() below has an element to return.
      auto lo = typed_bounds_node(tu->low, 1, dtype, path);
      if (!lo) return ConformOutcome::mismatch(std::move(lo.error()));
      auto hi = typed_bounds_node(tu->high, 1, dtype, path);
      if (!hi) return ConformOutcome::mismatch(std::move(hi.error()));
      lower = BoundSide::uniform_typed(lo->front());
      upper = BoundSide::uniform_typed(hi->front());
    } else if (const auto* te = std::get_if<BoxBounds::TypedElementwise>(&form)) {
      auto lo = typed_bounds_node(te->low, n, dtype, path);
      if (!lo) return ConformOutcome::mismatch(std::move(lo.error()));
      auto hi = typed_bounds_node(te->high, n, dtype, path);
      if (!hi) return ConformOutcome::mismatch(std::move(hi.error()));
      lower = BoundSide::per_element_typed(std::move(*lo));
      upper = BoundSide::per_element_typed(std::move(*hi));
    }
    // Unbounded: no bound on either side.
  }

  // The bounds have been checked by this point, so malformed ones are reported even when the
  // elements need not be read.
  const bool bounded = lower.present() || upper.present();
  const bool may_be_nan = is_float(dtype);
  // Nothing left to find in the elements: no bounds and no NaN possible.
  if (!bounded && !may_be_nan) return ConformOutcome::conforms();

  // `bytes` is a view of `packed`, so `packed` has to stay in scope until the scans are done.
  const ContiguousBytes packed = tensor->to_contiguous_bytes();
  const ByteSpan bytes = packed.span();
  const std::size_t elem = element_size(dtype);
  // The remainder is tested as well as the quotient: 13 bytes of float32 divide down to 3
  // elements, yet one byte is left over.
  if (bytes.size() % elem != 0 || bytes.size() / elem != n) {
    ScalarError e{ScalarError::ByteLengthMismatch{bytes.size(), elem, dtype}};
    return mismatch_at(path, fmt::format("cannot decode Box value: {}", to_string(e)));
  }

  // An engaged result is final even when it is conforming; only an empty one goes on to the
  // general walk.
  if (auto fast = fast_box_scan(dtype, bytes.data(), n, lower, upper, path)) return std::move(*fast);

  ConformOutcome first_violation;
  for (std::size_t j = 0; j < n; ++j) {
    const Scalar element = decode_one(bytes.data() + j * elem, dtype);
    // Tested before the shortcut below, so that a NaN after the first violation is still found and
    // replaces it.
    if (element.is_float() && std::isnan(element.as_float()))
      return mismatch_at(path, fmt::format("Box value at element {} is NaN", j));
    // Once a violation is held, or when there are no bounds, only a NaN could change the result; a
    // dtype that cannot hold one ends the walk.
    if (!bounded || !first_violation.is_conforms()) {
      if (!may_be_nan) break;
      continue;
    }
    // Bounds are inclusive; an unordered comparison passes.
    if (auto lo = lower.at(j); lo && lo->cmp_typed(element, dtype) == std::partial_ordering::greater) {
      first_violation = violation_at(path, fmt::format("Box value at element {} out of bounds: below low bound", j));
    } else if (auto hi = upper.at(j); hi && element.cmp_typed(*hi, dtype) == std::partial_ordering::greater) {
      first_violation = violation_at(path, fmt::format("Box value at element {} out of bounds: above high bound", j));
    }
  }
  return first_violation;
}

// ---- dispatch ----------------------------------------------------------------------

ConformOutcome conform_node(const SpaceSpec& spec, const SpaceValue& value, const Path& path) {
  switch (spec.type()) {
    case SpaceType::Box:
      return box_node(spec, value, path);
    case SpaceType::Discrete:
      // This node has no violation grade: a value out of range becomes a mismatch, which
      // ValidationPolicy rejects in each of its modes. The same holds for MultiDiscrete.
      if (auto r = discrete_node(spec, value, path); !r) return ConformOutcome::mismatch(std::move(r.error()));
      return ConformOutcome::conforms();
    case SpaceType::MultiBinary:
      return multibinary_node(spec, value, path);
    case SpaceType::MultiDiscrete:
      if (auto r = multidiscrete_node(spec, value, path); !r) return ConformOutcome::mismatch(std::move(r.error()));
      return ConformOutcome::conforms();
    case SpaceType::Text:
      return text_node(spec, value, path);
    case SpaceType::Dict:
      return dict_node(spec, value, path);
    case SpaceType::Tuple:
      return tuple_node(spec, value, path);
    case SpaceType::Unspecified:
      break;
  }
  return mismatch_at(path, "space type not specified");
}

}  // namespace

// ---- public entry points -------------------------------------------------------------

ConformOutcome conform(const SpaceSpec& spec, const SpaceValue& value) {
  // The temporary Path lives until the call returns, which covers the whole recursion.
  return conform_node(spec, value, Path(kRootPath));
}

// Starts from the caller's path, so that errors name a position inside a larger structure.
ConformOutcome conform_at(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  return conform_node(spec, value, Path(path));
}

// Folds violation and mismatch into one error; callers who need to tell them apart use conform.
tl::expected<void, SpaceError> contains(const SpaceSpec& spec, const SpaceValue& value) {
  ConformOutcome out = conform(spec, value);
  if (out.is_conforms()) return {};
  return tl::unexpected(std::move(out.error));
}

// Goes straight to the Box node, so a spec of another kind is a mismatch here instead of being
// dispatched.
ConformOutcome conform_box(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  return box_node(spec, value, Path(path));
}

tl::expected<void, SpaceError> contains_discrete(const SpaceSpec& spec, const SpaceValue& value,
                                                 std::string_view path) {
  return discrete_node(spec, value, Path(path));
}

tl::expected<void, SpaceError> contains_multidiscrete(const SpaceSpec& spec, const SpaceValue& value,
                                                      std::string_view path) {
  return multidiscrete_node(spec, value, Path(path));
}

ConformOutcome conform_text(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  return text_node(spec, value, Path(path));
}

ConformOutcome conform_tuple(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  return tuple_node(spec, value, Path(path));
}

// Applies the same decoding and count rule as box_node, with errors placed at the given path.
tl::expected<std::vector<Scalar>, SpaceError> decode_typed_bounds(ByteSpan bytes, std::size_t count, DType dtype,
                                                                  std::string_view path) {
  return typed_bounds_node(bytes, count, dtype, Path(path));
}

// ---- validation policy ---------------------------------------------------------------

std::string_view ValidationPolicy::name() const {
  // Each returned name, given to parse, leads back to the same mode.
  switch (mode_) {
    case Strict:
      return "strict";
    case Off:
      return "off";
    case Warn:
      break;
  }
  return "warn";
}

PolicyOutcome ValidationPolicy::check(const SpaceSpec& spec, const SpaceValue& value) const {
  ConformOutcome out = conform(spec, value);
  switch (out.kind) {
    case ConformOutcome::Kind::Conforms:
      return PolicyOutcome::pass();
    case ConformOutcome::Kind::Mismatch:
      // The mode is not consulted for a mismatch, so even Off rejects a value of the wrong
      // structure.
      return PolicyOutcome::reject(std::move(out.error));
    case ConformOutcome::Kind::Violation:
      break;
  }
  // Only violations get this far: Warn reports them, Strict rejects them, and Off lets them pass.
  switch (mode_) {
    case Warn:
      return PolicyOutcome::warning(std::move(out.error));
    case Strict:
      return PolicyOutcome::reject(std::move(out.error));
    case Off:
      break;
  }
  return PolicyOutcome::pass();
}

ValidationPolicy ValidationPolicy::parse(std::optional<std::string_view> raw) {
  // An absent or non-UTF-8 setting falls back to Warn instead of failing, as does an unknown word
  // at the end.
  if (!raw || !korvex_base::is_utf8(*raw)) return Warn;
  std::string folded(korvex_base::trim(*raw));
  // Folds ASCII letters only, without regard to the locale, so "Strict" and "STRICT" both match
  // "strict".
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "off") return Off;
  if (folded == "strict") return Strict;
  return Warn;
}

ValidationPolicy ValidationPolicy::from_env() {
  // getenv needs a null-terminated name, so the constant must be backed by a terminated string. An
  // unset variable gives null, which parse turns into Warn. The environment is read on each call.
  const char* raw = std::getenv(kValidationPolicyEnv.data());
  return parse(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace korvex_spaces
