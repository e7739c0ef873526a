/*
 * Answers questions about a finished adapter plan by walking its stored observation plans and
 * stacked placements, computing each answer anew and caching nothing. Results are returned by
 * value, except the path lookup, which refers into the plan it was given. Descriptions, derived
 * notes and the action transform are delegated to other functions, which get this object or its
 * action plan.
 */
#include "korvex_adapters/plans.hpp"

#include "korvex_adapters/apply/action.hpp"
#include "korvex_adapters/describe.hpp"

namespace korvex_adapters {

const NodePath& plan_path(const ObsPlan& plan) {
  // Needs a member named path in each variant alternative; the explicit return type keeps this a
  // reference into the plan, which must outlive it.
  return std::visit([](const auto& p) -> const NodePath& { return p.path; }, plan);
}

std::vector<Advisory> ResolvedAdapter::advisories() const {
  std::vector<Advisory> out = dropped_;
  out.insert(out.end(), advisories_.begin(), advisories_.end());
  std::vector<Advisory> derived = adapter_advisories(*this);
  out.insert(out.end(), std::make_move_iterator(derived.begin()), std::make_move_iterator(derived.end()));
  return out;
}

std::vector<std::string> ResolvedAdapter::history_keys() const {
  std::vector<std::string> out;
  out.reserve(stacked_.size());
  for (const auto& s : stacked_) out.push_back(s.key);
  return out;
}

std::vector<HistoryWindow> ResolvedAdapter::history_windows() const {
  std::vector<HistoryWindow> out;
  out.reserve(stacked_.size());
  for (const auto& s : stacked_) out.push_back(HistoryWindow{s.key, s.frame_bytes, s.span});
  return out;
}

std::vector<StateLayout> ResolvedAdapter::state_layouts() const {
  std::vector<StateLayout> out;
  for (const ObsPlan& plan : obs_plans_) {
    const auto* state = std::get_if<StatePlan>(&plan);
    if (state == nullptr || !state->width) continue;
    // Pieces expecting 3 and 4 with pad_to 8 give part_widths {3, 4} and width 8; without pad_to
    // the width is the summed 7.
    StateLayout layout{state->path, {}, state->pad_to.value_or(*state->width)};
    bool known = true;
    for (const StatePiece& piece : state->pieces) {
      // One unknown width would leave the offsets of later parts undefined, so the whole layout is
      // dropped rather than returned in part.
      if (!piece.expect) {
        known = false;
        break;
      }
      layout.part_widths.push_back(*piece.expect);
    }
    if (known) out.push_back(std::move(layout));
  }
  return out;
}

std::map<std::string, std::uint32_t> ResolvedAdapter::stacks() const {
  std::map<std::string, std::uint32_t> out;
  for (const auto& s : stacked_) out.emplace(s.key, s.stack);
  return out;
}

namespace {

// Only the first segment counts: "a.b[2]" adds "a", while "[0].x" adds "<obs>".
void add_top_key(std::set<std::string>& out, const NodePath& source) {
  const auto& segs = source.segments();
  if (!segs.empty())
    if (const auto* key = std::get_if<std::string>(&segs.front())) {
      out.insert(*key);
      return;
    }
  out.insert("<obs>");
}

}  // namespace

std::set<std::string> ResolvedAdapter::referenced_obs_keys() const {
  std::set<std::string> out;
  for (const ObsPlan& plan : obs_plans_) {
    if (const auto* image = std::get_if<ImagePlan>(&plan)) {
      // Blank images, filled pieces and texts without a source read nothing from the observation.
      // Skipping them matters because a blank or filled source is the root, which would wrongly
      // add "<obs>". Custom plans add nothing either.
      if (!image->blank) add_top_key(out, image->source);
    } else if (const auto* state = std::get_if<StatePlan>(&plan)) {
      for (const auto& piece : state->pieces)
        if (!piece.fill) add_top_key(out, piece.source);
    } else if (const auto* text = std::get_if<TextPlan>(&plan)) {
      if (text->source) add_top_key(out, *text->source);
    }
  }
  return out;
}

std::string ResolvedAdapter::describe() const {
  std::string out = describe_adapter(*this);
  if (!dropped_.empty()) {
    out += "\ndropped:";
    for (const auto& note : dropped_) {
      out += "\n  ";
      out += note.message;
    }
  }
  return out;
}

tl::expected<apply::Tensor, std::string> ResolvedAdapter::transform_action(const apply::Value& action) const {
  return apply::transform_action(action_plan_, action);
}

}  // namespace korvex_adapters
