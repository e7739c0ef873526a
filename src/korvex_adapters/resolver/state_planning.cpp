/*
 * Builds a state plan by turning each part of the leaf into one piece, in declaration order. A
 * part without a role becomes a constant, a role the env offers is bound to its feature, and an
 * optional role it lacks becomes a fill of known size. Each piece carries the width it is expected
 * to yield, and these are added up for the whole input when all are known. No state values are
 * read here; the pieces only record what is to be done with them.
 */
#include "korvex_adapters/resolver/state_planning.hpp"

#include <fmt/format.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_adapters/resolver/geometry_check.hpp"
#include "korvex_base/text.hpp"
#include "korvex_spaces/dtype.hpp"

namespace korvex_adapters::resolver {

using korvex_base::quoted;
using spec::AcceptSet;
using spec::RotationEncoding;

namespace {

using Result = tl::expected<StatePiece, std::string>;

std::uint32_t width_of(RotationEncoding e) { return static_cast<std::uint32_t>(spec::width(e)); }

// Without a dim the expected width stays empty, which leaves the width of the whole input unknown
// too.
StatePiece constant_piece(const spec::ConcatPart& part) {
  StatePiece p;
  p.fill = part.fill;
  p.dim = part.dim;
  p.expect = part.dim;
  return p;
}

// Sizes the fill by the first of index, dim and encoding that is present: an index always means
// one value, even beside a dim. With an accept set, the first encoding known here gives the width.
Result absent_piece(const spec::ConcatPart& part, const std::string& path) {
  std::optional<std::uint32_t> n;
  if (part.index) {
    n = 1;
  } else if (part.dim) {
    n = part.dim;
  } else if (part.encoding) {
    if (const auto* set = std::get_if<AcceptSet<RotationEncoding>>(&*part.encoding))
      if (auto e = set->first_known()) n = width_of(*e);
  }
  if (!n)
    return tl::unexpected(fmt::format("model input {}: optional state role {} needs dim, index, or encoding to size its zero fill",
                                      path, quoted(*part.role)));
  StatePiece p;
  // The scale and offset are folded into the fill now, so a fill of 0 with scale 2 and offset 0.5
  // is stored as 0.5. They are not copied to the piece, where they could be applied a second time.
  p.fill = part.scale.value_or(1.0) * part.fill + part.offset.value_or(0.0);
  p.dim = n;
  p.expect = n;
  p.absent = true;
  return p;
}

std::string entries_text(const AcceptSet<RotationEncoding>& set) { return quoted_list(set.wire_names()); }

// Settles encodings first, then the frame, then the width, because the index and dim are checked
// against the width after conversion.
Result bound_piece(const spec::ConcatPart& part, const StateFeature& f, std::vector<Advisory>& notes) {
  const std::string& role = *part.role;
  auto failure = [&](std::string what) { return tl::unexpected(fmt::format("state role {}: {}", quoted(role), what)); };

  // The model side's accept set; a custom encoding stands for its base.
  std::optional<AcceptSet<RotationEncoding>> custom_base;
  const AcceptSet<RotationEncoding>* model = nullptr;
  if (part.encoding) {
    if (const auto* set = std::get_if<AcceptSet<RotationEncoding>>(&*part.encoding)) {
      model = set;
    } else {
      const auto& custom = std::get<spec::CustomEncoding>(*part.encoding);
      if (!custom.from_base) return failure("an observation custom encoding needs from_base");
      const std::uint32_t w = width_of(custom.base);
      if (part.index || (part.dim && *part.dim != w))
        return failure(fmt::format("a custom encoding keeps its base width; drop index and set dim to {} or omit it", w));
      // `model` will point into `custom_base`, which is why that optional is declared outside this
      // block.
      custom_base = AcceptSet<RotationEncoding>::single(custom.base);
      model = &*custom_base;
    }
  }

  const AcceptSet<RotationEncoding>* env = f.encoding ? &*f.encoding : nullptr;
  std::optional<RotationEncoding> e, m;
  // True when exactly one side declares an encoding. With neither, `e` and `m` stay empty and the
  // values pass without conversion.
  if (!env != !model) {
    return failure(fmt::format("cannot convert encoding {} to {}; both sides must declare a rotation encoding",
                               quoted_accept_set(env), quoted_accept_set(model)));
  } else if (env) {
    e = env->first_known();
    if (!e)
      return failure(fmt::format(
          "env declares only unrecognized rotation encoding(s) {}; upgrade the runtime to one that recognizes them",
          entries_text(*env)));
    if (!model->first_known())
      return failure(fmt::format(
          "model declares only unrecognized rotation encoding(s) {}; upgrade the runtime to one that recognizes them",
          entries_text(*model)));
    // Keeps the env's encoding whenever the model accepts it, even if the model lists another
    // first, so a conversion happens only when it must.
    m = model->contains(*e) ? *e : *model->first_known();
  }

  auto frame = check_geometry(GeometryKind::Frame, role, f.frame, part.frame, notes);
  if (!frame) return tl::unexpected(std::move(frame.error()));

  // `l` is the width the index and dim select from. When a 3-wide encoding is converted to a
  // 4-wide one, the source must have exactly 3 values and `l` becomes 4, so index 3 is then valid.
  std::uint32_t l = f.width;
  if (e && m && *e != *m) {
    if (f.width != width_of(*e))
      return failure(fmt::format("env feature {} declares {} dims but encoding {} has {}", quoted_path(f.path), f.width,
                                 quoted_encoding(e), width_of(*e)));
    l = width_of(*m);
  } else if (e && m && part.post_rotate) {
    l = width_of(*m);
  }
  // Index is zero-based and must be below `l`, while dim is a count and may equal it: for width 7,
  // index 6 and dim 7 pass, index 7 and dim 8 fail. When an index is given, dim is not checked.
  if (part.index) {
    if (*part.index >= l)
      return failure(fmt::format("index {} is out of range for the width-{} source feature {}", *part.index, l,
                                 quoted_path(f.path)));
  } else if (part.dim && *part.dim > l) {
    return failure(fmt::format("requested {} dims but the source feature {} has width {}", *part.dim,
                               quoted_path(f.path), l));
  }

  StatePiece p;
  p.env_range = f.range;
  p.range = part.range;
  p.scale = part.scale;
  p.offset = part.offset;
  p.source = f.path;
  p.post_rotate = part.post_rotate;
  p.frame = std::move(*frame);
  // The slice covers the feature's own width in the source, before any conversion, so it can
  // differ from `expect`.
  if (f.offset) p.slice = StateSlice{*f.offset, f.width};
  p.dim = part.dim;
  p.index = part.index;
  // An index wins over dim and yields one value; with neither, the full converted width is
  // expected.
  p.expect = part.index ? 1u : part.dim.value_or(l);
  p.env_encoding = e;
  p.encoding = m;
  return p;
}

}  // namespace

tl::expected<StatePlan, std::string> plan_state(const spec::State& leaf, NodePath path, const StateMap& states,
                                                const UnknownRoles& unknown, std::vector<Advisory>& notes) {
  const std::string text = quoted_path(path);
  StatePlan plan;
  plan.pieces.reserve(leaf.components.size());
  for (const spec::ConcatPart& part : leaf.components) {
    if (!part.role) {
      plan.pieces.push_back(constant_piece(part));
      continue;
    }
    const std::string& role = *part.role;
    // Tested before the lookup, so the combination is refused even when the env offers the role.
    if (part.optional && part.encoding && std::holds_alternative<spec::CustomEncoding>(*part.encoding))
      return tl::unexpected(fmt::format(
          "state role {}: a custom encoding cannot be optional (its host-side repack has no zero form)", quoted(role)));
    auto it = states.find(role);
    Result piece;
    if (it == states.end()) {
      // Comes before the optional test, so a failure here stops planning for an optional role as
      // well.
      if (auto r = reject_referenced_unknown(role, path, unknown); !r) return tl::unexpected(std::move(r.error()));
      if (!part.optional)
        return tl::unexpected(fmt::format("model input {} needs state role {} but the env offers {}", text,
                                          quoted(role), quoted_keys(states)));
      piece = absent_piece(part, text);
    } else {
      piece = bound_piece(part, *it->second, notes);
    }
    if (!piece) return tl::unexpected(std::move(piece.error()));
    plan.pieces.push_back(std::move(*piece));
  }

  // One piece of unknown width, or a sum beyond 32 bits, leaves the plan's width unset rather than
  // partial. Widths 3, 4 and 1 give 8; a leaf with no parts gives 0.
  std::uint32_t width = 0;
  bool known = true;
  for (const auto& p : plan.pieces)
    if (!p.expect || __builtin_add_overflow(width, *p.expect, &width)) {
      known = false;
      break;
    }
  if (known) plan.width = width;
  // The path is moved only now because the loop still needs it for the unknown-role check.
  plan.path = std::move(path);
  // An unsupported dtype does not fail the plan; the message is stored in it for whoever uses the
  // plan.
  if (auto dtype = korvex_spaces::dtype_from_name(leaf.dtype))
    plan.dtype = *dtype;
  else
    plan.dtype_failure = fmt::format("unsupported state dtype {}", quoted(leaf.dtype));
  plan.reshape = leaf.reshape;
  plan.pad_to = leaf.pad_to;
  plan.container = leaf.container;
  return plan;
}

}  // namespace korvex_adapters::resolver
