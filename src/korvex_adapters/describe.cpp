/*
 * Turns a resolved plan into readable text and into a list of advisories. Both public functions
 * walk the observation plans in order, pick a branch by the plan's variant type, and then walk the
 * action segments. The line helpers build one line each and append a note only where the plan sets
 * the matching option. The plan is only read, so the two functions can be called in either order.
 */
#include "korvex_adapters/describe.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters {

using korvex_base::float_debug_text;
using korvex_base::float_text;
using korvex_base::quoted;

namespace {

std::string encoding_name(std::optional<spec::RotationEncoding> e) {
  return e ? std::string(spec::wire_name(*e)) : std::string("None");
}

// A blank image has no source to process, so it returns before any step is gathered. Otherwise the
// steps are collected as a list and joined at the end; the dtype is added unconditionally, so the
// parentheses are never empty.
std::string image_line(const ImagePlan& p) {
  if (p.blank)
    return fmt::format("{} <- zeros({}x{}x{})", quoted_path(p.path), p.blank->height, p.blank->width,
                       p.blank->channels);
  std::vector<std::string> steps;
  if (p.render) steps.push_back(fmt::format("render {}x{}", p.render->height, p.render->width));
  if (p.env_layout == spec::ImageLayout::Chw) steps.emplace_back("chw->hwc");
  if (p.flip) steps.emplace_back("flip 180");
  if (p.jpeg_quality) steps.push_back(fmt::format("jpeg q{}", *p.jpeg_quality));
  // The fraction prints as a ratio and the area as a percentage. A non-slice Area crop with
  // fraction 0.949 and area 0.9 reads "zoom 0.949 (crop 90.0% area)".
  if (p.crop.kind != CropKind::None) {
    std::string item = p.crop.slice ? fmt::format("crop {:.3f} (slice)", p.crop.fraction)
                                    : fmt::format("zoom {:.3f}", p.crop.fraction);
    if (p.crop.kind == CropKind::Area) item += fmt::format(" (crop {:.1f}% area)", p.crop.area * 100.0);
    if (p.crop.slice_size) item += fmt::format(" -> {}x{}", p.crop.slice_size->height, p.crop.slice_size->width);
    steps.push_back(std::move(item));
  }
  if (p.target) steps.push_back(fmt::format("resize {}x{} ({})", p.target->height, p.target->width,
                                         spec::wire_name(p.resample)));
  if (p.bgr) steps.emplace_back("bgr");
  if (p.normalize) {
    // Only the exact bounds 0 and 1 get the short form; any other pair is printed in full.
    if (p.normalize->min == 0 && p.normalize->max == 1)
      steps.emplace_back("normalize /255");
    else
      steps.push_back(fmt::format("normalize [{}, {}]", float_text(p.normalize->min), float_text(p.normalize->max)));
  }
  steps.emplace_back(korvex_spaces::display_name(p.dtype));
  if (p.layout == spec::ImageLayout::Chw) steps.emplace_back("hwc->chw");
  if (p.lead_dims > 0) steps.push_back(fmt::format("+{} lead dims", p.lead_dims));
  if (p.offsets) steps.push_back(fmt::format("stack {} @[{}]", p.stack, fmt::join(*p.offsets, ",")));
  if (p.stack_pad == spec::StackPad::Black) steps.emplace_back("pad black");
  return fmt::format("{} <- image {} ({})", quoted_path(p.path), quoted_path(p.source), fmt::join(steps, ", "));
}

std::string piece_part(const StatePiece& p) {
  // A piece with a fill shows no source or conversions. An absent piece of dim 3 prints "zeros(3)"
  // for fill 0 and "fill(3)=0.5" for fill 0.5, while a piece that is not absent prints as "const",
  // even when its fill is 0.
  if (p.fill) {
    const std::uint32_t n = p.dim.value_or(0);
    if (p.absent && *p.fill == 0) return fmt::format("zeros({})", n);
    return fmt::format("{}({})={}", p.absent ? "fill" : "const", n, float_debug_text(*p.fill));
  }
  std::string out = to_string(p.source);
  if (p.slice) {
    // The start is widened to 64 bits before the addition so that the printed end cannot wrap.
    // Start 3 with width 4 gives "[3:7]".
    if (p.slice->width)
      out += fmt::format("[{}:{}]", p.slice->start, std::uint64_t{p.slice->start} + *p.slice->width);
    else
      out += fmt::format("[{}:]", p.slice->start);
  }
  if (p.env_encoding != p.encoding)
    out += fmt::format(" ({}->{})", encoding_name(p.env_encoding), encoding_name(p.encoding));
  // A single index takes precedence over the dim. The dim is printed only when the slice does not
  // already show it: slice [3:7] with dim 4 adds nothing, with dim 3 it becomes "[3:7][:3]", and
  // an open slice with dim 4 becomes "[3:][:4]".
  if (p.index) {
    out += fmt::format("[{}]", *p.index);
  } else if (p.dim && (!p.slice || p.slice->width != *p.dim)) {
    out += fmt::format("[:{}]", *p.dim);
  }
  if (p.env_range && p.range) out += fmt::format(" (range {}->{})", pair_text(*p.env_range), pair_text(*p.range));
  if (p.post_rotate) out += " (post_rotate)";
  if (p.scale || p.offset) {
    std::vector<std::string> affine;
    if (p.scale) affine.push_back("*" + float_debug_text(*p.scale));
    // Testing the sign bit instead of `< 0` also catches -0.0, whose text brings its own minus
    // sign. Scale 2 and offset -0.5 give "(*2.0 -0.5)".
    if (p.offset) affine.push_back((std::signbit(*p.offset) ? "" : "+") + float_debug_text(*p.offset));
    out += fmt::format(" ({})", fmt::join(affine, " "));
  }
  if (p.frame) out += "@" + *p.frame;
  return out;
}

std::string state_line(const StatePlan& p) {
  std::vector<std::string> parts;
  parts.reserve(p.pieces.size());
  for (const auto& piece : p.pieces) parts.push_back(piece_part(piece));
  // The pad item closes with its own parenthesis; readers of this text
  // already match on that form.
  std::string pad = p.pad_to ? fmt::format(", pad to {})", *p.pad_to) : std::string();
  return fmt::format("{} <- concat({}){}", quoted_path(p.path), fmt::join(parts, ", "), pad);
}

std::string segment_line(const ActionSegment& s) {
  // Filled segments return early, since they take nothing from the model output and so have no
  // model slice or conversions to show. Without a role there is no name to print, only the width
  // and value.
  if (s.fill) {
    if (!s.role) return fmt::format("(opaque {}d) <- fill {}", s.fill->width, float_text(s.fill->value));
    return fmt::format("{} <- fill {} ({}d; model did not output this optional role)", quoted(*s.role),
                       float_text(s.fill->value), s.fill->width);
  }
  std::string out = fmt::format("{} <- model[{}:{}]", quoted(s.role.value_or("")), s.start, s.end);
  if (s.model_encoding != s.env_encoding)
    out += fmt::format(" ({}->{})", encoding_name(s.model_encoding), encoding_name(s.env_encoding));
  // A range note needs both sides; if only one is set, nothing is printed.
  if (s.model_range && s.env_range)
    out += fmt::format(" (range {}->{})", pair_text(*s.model_range), pair_text(*s.env_range));
  if (s.env_scale) out += fmt::format(" (*{})", float_text(*s.env_scale));
  if (s.env_invert) out += " (invert)";
  if (s.env_threshold) out += fmt::format(" (-{})", float_text(*s.env_threshold));
  if (s.binary) out += " (sign)";
  if (s.frame) out += "@" + *s.frame;
  if (s.reference) out += "~" + *s.reference;
  return out;
}

}  // namespace

std::string describe_adapter(const ResolvedAdapter& plan) {
  std::string out = "observation:";
  for (const ObsPlan& p : plan.obs_plans()) {
    out += "\n  ";
    if (const auto* image = std::get_if<ImagePlan>(&p)) {
      out += image_line(*image);
    } else if (const auto* state = std::get_if<StatePlan>(&p)) {
      out += state_line(*state);
    } else if (const auto* text = std::get_if<TextPlan>(&p)) {
      out += text->source ? fmt::format("{} <- text {}", quoted_path(text->path), quoted_path(*text->source))
                          : fmt::format("{} <- text fill {}", quoted_path(text->path), quoted(text->fill.value_or("")));
    } else {
      // std::get throws for any alternative not tested above, so a new plan type needs its own
      // branch before this one.
      out += fmt::format("{} <- custom transform", quoted_path(std::get<CustomPlan>(p).path));
    }
  }
  out += "\naction:";
  for (const auto& s : plan.action_plan().segments) {
    out += "\n  ";
    out += segment_line(s);
  }
  if (const auto& clip = plan.action_plan().clip) out += "\n  clip to " + pair_text(*clip);
  return out;
}

// Each image yields at most one note, and blank wins over the fit mode. Crop and pad are reported
// only when a target size is set, because the describe text shows a resize only then. Text and
// custom plans yield none.
std::vector<Advisory> adapter_advisories(const ResolvedAdapter& plan) {
  std::vector<Advisory> out;
  for (const ObsPlan& p : plan.obs_plans()) {
    if (const auto* state = std::get_if<StatePlan>(&p)) {
      std::size_t n = 0;
      // Counts pieces, not their dims: one absent piece of dim 3 adds 1.
      for (const auto& piece : state->pieces) n += piece.absent ? 1 : 0;
      if (n > 0)
        out.push_back(Advisory::caution(fmt::format("state {}: {} component(s) zero-filled for an absent env role",
                                                    quoted_path(state->path), n)));
    } else if (const auto* image = std::get_if<ImagePlan>(&p)) {
      if (image->blank) {
        out.push_back(Advisory::caution(fmt::format(
            "image {}: the env provides no source camera; using a blank (zero) frame", quoted_path(image->path))));
      } else if (image->target && image->fit == spec::FitMode::Crop) {
        out.push_back(Advisory::info(fmt::format("image {}: aspect crop drops edge pixels", quoted_path(image->path))));
      } else if (image->target && image->fit == spec::FitMode::Pad) {
        out.push_back(
            Advisory::info(fmt::format("image {}: aspect pad adds letterbox borders", quoted_path(image->path))));
      }
    }
  }
  // Fills without a role are passed over here and appear only in the describe text.
  for (const auto& s : plan.action_plan().segments)
    if (s.fill && s.role)
      out.push_back(Advisory::caution(fmt::format(
          "action {}: the model does not output this optional role; fabricating {} dim(s) of {}", quoted(*s.role),
          s.fill->width, float_text(s.fill->value))));
  return out;
}

}  // namespace korvex_adapters
