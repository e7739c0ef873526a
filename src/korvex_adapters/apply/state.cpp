/*
 * Builds one state value from an observation by running a plan's pieces in order and joining their
 * floats into a single float32 vector. That vector is then padded, cast to the plan's dtype,
 * optionally reshaped, and returned as a tensor or a list of numbers. Every step reports failure
 * as an error string, and the first failure ends the whole build. The order of the pieces is the
 * layout of the result, since each one appends behind the last.
 */
#include "korvex_base/text.hpp"
#include "korvex_adapters/apply/state.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "korvex_adapters/apply/geometry.hpp"

namespace korvex_adapters::apply {

using korvex_base::escaped_in_place;

namespace {

// Works on a local copy and appends only at the very end, so a piece that fails leaves `state` as
// it was. The steps depend on their order: slice, rotation, index or truncation, range map, scale
// and offset, then the size check.
tl::expected<void, std::string> append_piece(const StatePiece& piece, const ObsMap& observation,
                                             std::vector<float>& state) {
  // A constant piece never looks at the observation, so its source need not resolve. Without a dim
  // it adds nothing.
  if (piece.fill) {
    if (piece.dim) state.insert(state.end(), *piece.dim, static_cast<float>(*piece.fill));
    return {};
  }
  auto found = resolve_in_obs(observation, piece.source);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto read = numeric_vector(**found);
  if (!read) return tl::unexpected(std::move(read.error()));
  std::vector<float> v = std::move(*read);

  // The window is half-open: start 3 with width 4 gives [3, 7), which a vector of 6 elements
  // refuses.
  if (piece.slice) {
    const std::uint64_t n = v.size();
    const std::uint64_t start = piece.slice->start;
    const std::uint64_t end = piece.slice->width ? start + *piece.slice->width : n;
    // Without a width the start alone can lie past the end; it is refused
    // like a window that overruns.
    if (end > n || start > n) {
      return tl::unexpected(fmt::format(
          "state layout field '{}' needs indices [{}, {}) but the runtime observation has only {} elements",
          escaped_in_place(to_string(piece.source)), start, std::max(end, start), n));
    }
    v = std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Equal encodings are skipped unless a post rotation is set, which has to be applied even when
  // the encoding stays the same.
  if (piece.env_encoding && piece.encoding && (*piece.env_encoding != *piece.encoding || piece.post_rotate)) {
    auto converted = convert_rotation_with(v, *piece.env_encoding, *piece.encoding,
                                           piece.post_rotate ? &*piece.post_rotate : nullptr);
    if (!converted) return tl::unexpected(std::move(converted.error()));
    v = std::move(*converted);
  }

  // An index past the end yields an empty vector, not an error here; only `expect` below can turn
  // it into one. Truncation never lengthens a short vector.
  if (piece.index) {
    v = *piece.index < v.size() ? std::vector<float>{v[*piece.index]} : std::vector<float>{};
  } else if (piece.dim && v.size() > *piece.dim) {
    v.resize(*piece.dim);
  }

  // Maps linearly without clamping: from [0, 10] to [-1, 1], 5 becomes 0 and 12 becomes 1.4.
  if (piece.env_range && piece.range && !(*piece.env_range == *piece.range)) {
    const float elo = static_cast<float>(piece.env_range->min), ehi = static_cast<float>(piece.env_range->max);
    const float ew = ehi - elo;
    if (ew == 0.0F) return tl::unexpected(std::string("source range for an affine map has zero width"));
    const float mlo = static_cast<float>(piece.range->min), mhi = static_cast<float>(piece.range->max);
    const float mw = mhi - mlo;
    for (float& x : v) x = ((x - elo) / ew) * mw + mlo;
  }

  // Runs on the values already mapped to the target range, scale before offset.
  if (piece.scale || piece.offset) {
    const float s = piece.scale ? static_cast<float>(*piece.scale) : 1.0F;
    const float o = piece.offset ? static_cast<float>(*piece.offset) : 0.0F;
    for (float& x : v) x = x * s + o;
  }

  if (piece.expect && v.size() != *piece.expect) {
    return tl::unexpected(fmt::format("state piece '{}' resolved to {} dims but the runtime observation yields {}",
                                      escaped_in_place(to_string(piece.source)), *piece.expect, v.size()));
  }
  state.insert(state.end(), v.begin(), v.end());
  return {};
}

// Resolves a single -1 from the element count: 12 elements into [2, -1, 3] have a known product of
// 6, so the result is [2, 2, 3].
tl::expected<std::vector<std::int64_t>, std::string> reshape_dims(const std::vector<std::int64_t>& dims,
                                                                  std::uint64_t length) {
  const auto list = [&] { return fmt::format("[{}]", fmt::join(dims, ", ")); };
  std::optional<std::size_t> inferred;
  std::uint64_t product = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::int64_t d = dims[i];
    if (d == -1) {
      if (inferred) return tl::unexpected(std::string("reshape allows at most one -1 dimension"));
      inferred = i;
      continue;
    }
    if (d < 0) return tl::unexpected(fmt::format("invalid reshape dimension {}", d));
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product) ||
        product > static_cast<std::uint64_t>(INT64_MAX)) {
      return tl::unexpected(fmt::format("reshape dimensions {} overflow", list()));
    }
  }
  std::vector<std::int64_t> out = dims;
  if (inferred) {
    // The zero test must come first, as it guards the modulo; a 0 beside a -1 leaves the inferred
    // size undetermined.
    if (product == 0 || length % product != 0)
      return tl::unexpected(fmt::format("cannot reshape {} elements into {}", length, list()));
    out[*inferred] = static_cast<std::int64_t>(length / product);
  } else if (product != length) {
    return tl::unexpected(fmt::format("cannot reshape {} elements into {}", length, list()));
  }
  return out;
}

}  // namespace

tl::expected<Value, std::string> apply_state(const StatePlan& plan, const ObsMap& observation) {
  std::vector<float> state;
  for (const StatePiece& piece : plan.pieces) {
    if (auto ok = append_piece(piece, observation, state); !ok) return tl::unexpected(std::move(ok.error()));
  }
  // Padding only appends zeros; a longer state is refused, not cut.
  if (plan.pad_to) {
    if (state.size() > *plan.pad_to) {
      return tl::unexpected(fmt::format("state for '{}' has {} dims, more than pad_to={}",
                                        escaped_in_place(to_string(plan.path)),
                                        state.size(), *plan.pad_to));
    }
    state.resize(*plan.pad_to, 0.0F);
  }
  // Reported only now, so errors from the pieces or the padding take precedence.
  if (plan.dtype_failure) return tl::unexpected(*plan.dtype_failure);

  const std::uint64_t length = state.size();
  std::vector<std::uint8_t> bytes(state.size() * sizeof(float));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), state.data(), bytes.size());
  auto f32 = Tensor::from_vec(std::move(bytes), {static_cast<std::int64_t>(length)}, korvex_spaces::DType::Float32);
  if (!f32) return tl::unexpected(korvex_spaces::to_string(f32.error()));
  auto typed = cast(*f32, plan.dtype);
  if (!typed) return tl::unexpected(std::move(typed.error()));
  Tensor out = std::move(*typed);

  if (plan.reshape) {
    auto dims = reshape_dims(*plan.reshape, length);
    if (!dims) return tl::unexpected(std::move(dims.error()));
    auto reshaped = out.reshape(*dims);
    if (!reshaped) return tl::unexpected(korvex_spaces::to_string(reshaped.error()));
    out = std::move(*reshaped);
  }
  // The list is flat whatever the reshape, which then serves only to check the dimensions.
  if (plan.container == spec::StateContainer::List) {
    ValueList items;
    for (double v : to_f64_vec(out)) items.push_back(Value::number(v));
    return Value::list(std::move(items));
  }
  return Value::tensor(std::move(out));
}

}  // namespace korvex_adapters::apply
