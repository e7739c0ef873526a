// The adapter plan: everything resolution decided, once, about how one
// environment's observations become one model's input and how the model's
// actions become the environment's. Built in one call and only read after;
// every text and path is an owned copy, so a plan outlives both specs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/advisory.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/fit_mode.hpp"
#include "korvex_adapters/spec/image.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_adapters/spec/rotation_literal.hpp"
#include "korvex_adapters/spec/state.hpp"
#include "korvex_adapters/spec/text_leaf.hpp"
#include "korvex_spaces/dtype.hpp"

namespace korvex_adapters {

using spec::Range;

enum class CropKind { Side, Area, None };

struct ImageCrop {
  CropKind kind = CropKind::None;
  double area = 0;      // the declared area fraction (kind Area only)
  double fraction = 0;  // the side fraction: crop, or the square root of crop_area
  bool slice = false;   // crop_mode "slice"; "zoom" otherwise
  std::optional<spec::Pair> slice_size;  // slice of a camera of known size: the cut's size
};

struct BlankFrame {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
};

struct ImagePlan {
  std::optional<Range> normalize;
  std::optional<Range> source_range;  // the bound camera's bounds
  ImageCrop crop;
  NodePath path;    // where the input goes in the model payload
  NodePath source;  // the bound camera's observation path; the root when blank
  spec::Resample resample = spec::Resample::Bilinear;  // a blank frame is never resized: bilinear there
  korvex_spaces::DType dtype = korvex_spaces::DType::Uint8;
  // A blank frame's dtype is not checked at resolution: one that names no
  // dtype fails every frame, with the text resolution wrote here.
  std::optional<std::string> dtype_failure;
  std::optional<std::vector<std::int32_t>> offsets;
  std::optional<std::pair<std::string, std::string>> rebound;  // (asked for, bound instead)
  std::optional<BlankFrame> blank;  // no camera: a frame of this size, every byte `fill`
  std::uint64_t frame_bytes = 0;    // one output frame; 0 when not derivable
  std::optional<spec::Pair> target;
  std::optional<spec::Pair> render;
  std::uint32_t lead_dims = 0;
  std::uint32_t stack = 1;
  std::optional<std::uint8_t> jpeg_quality;
  spec::ImageLayout env_layout = spec::ImageLayout::Hwc;
  spec::ImageLayout layout = spec::ImageLayout::Hwc;
  bool flip = false;
  bool bgr = false;
  spec::StackPad stack_pad = spec::StackPad::First;
  spec::FitMode fit = spec::FitMode::Stretch;
  std::uint8_t fill = 0;
};

struct StateSlice {
  std::uint32_t start = 0;
  std::optional<std::uint32_t> width;
};

struct StatePiece {
  std::optional<Range> env_range;
  std::optional<Range> range;
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<double> fill;  // a constant, or the stand-in for an absent optional role
  NodePath source;             // the root for fill pieces
  std::optional<spec::RotationLiteral> post_rotate;
  std::optional<std::string> frame;
  std::optional<StateSlice> slice;  // the bound feature is a split field
  std::optional<std::uint32_t> dim;
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> expect;  // the width the piece produces
  bool absent = false;
  std::optional<spec::RotationEncoding> env_encoding;
  std::optional<spec::RotationEncoding> encoding;
};

struct StatePlan {
  NodePath path;
  std::vector<StatePiece> pieces;
  korvex_spaces::DType dtype = korvex_spaces::DType::Float32;
  // The leaf's dtype is not checked at resolution: one that names no dtype
  // fails every frame, with the text resolution wrote here.
  std::optional<std::string> dtype_failure;
  std::optional<std::vector<std::int64_t>> reshape;
  std::optional<std::uint32_t> pad_to;
  std::optional<std::uint32_t> width;  // the pieces' widths summed, when all are known and fit 32 bits
  spec::StateContainer container = spec::StateContainer::Array;
};

struct TextPlan {
  NodePath path;
  std::optional<NodePath> source;  // none: the fill is used
  std::optional<std::string> fill;
  spec::TextContainer container = spec::TextContainer::Str;
};

// A hole the host fills; left out of the payload the plan builds.
struct CustomPlan {
  NodePath path;
  std::string label;      // the path's display text
  std::string transform;  // the entrypoint name, as written
};

using ObsPlan = std::variant<ImagePlan, StatePlan, TextPlan, CustomPlan>;

const NodePath& plan_path(const ObsPlan& plan);

struct SegmentFill {
  std::uint32_t width = 0;
  double value = 0;
};

// One environment actuator: a slice of the model's vector, converted, or a
// fill when the model does not output the role.
struct ActionSegment {
  std::optional<Range> model_range;
  std::optional<Range> env_range;
  std::optional<double> model_scale;
  std::optional<double> model_threshold;
  std::optional<double> env_scale;
  std::optional<double> env_threshold;
  std::optional<Range> clip;
  std::optional<SegmentFill> fill;
  std::optional<std::string> role;
  std::optional<std::string> frame;
  std::optional<std::string> reference;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool model_invert = false;
  bool env_invert = false;
  bool binary = false;
  std::optional<spec::RotationEncoding> model_encoding;
  std::optional<spec::RotationEncoding> env_encoding;
};

struct ActionPlan {
  std::optional<Range> clip;  // the whole environment vector, after every segment
  std::vector<ActionSegment> segments;
  std::uint32_t model_width = 0;
};

struct StackedPlacement {
  NodePath path;
  // Indexes the input's frame window; names exactly one path.
  std::string key;
  std::optional<std::vector<std::int32_t>> offsets;
  std::size_t plan_index = 0;
  std::uint64_t frame_bytes = 0;
  std::uint32_t stack = 0;
  std::uint32_t span = 0;  // consecutive frames the window holds
  spec::StackPad stack_pad = spec::StackPad::First;
};

// The slices of one assembled state input a host-side encoding reads and
// writes: each declared part's width in order (a part's offset is the sum
// of the widths before it) and the leaf's width, its pad_to when it pads.
struct StateLayout {
  NodePath path;
  std::vector<std::uint32_t> part_widths;
  std::uint32_t width = 0;
};

struct HistoryWindow {
  std::string key;
  std::uint64_t frame_bytes = 0;
  std::uint32_t span = 0;
};

class ResolvedAdapter {
 public:
  ResolvedAdapter(std::vector<ObsPlan> obs_plans, ActionPlan action_plan, std::vector<StackedPlacement> stacked,
                  std::vector<Advisory> dropped, std::vector<Advisory> advisories)
      : obs_plans_(std::move(obs_plans)),
        action_plan_(std::move(action_plan)),
        stacked_(std::move(stacked)),
        dropped_(std::move(dropped)),
        advisories_(std::move(advisories)) {}

  // One per model input leaf, in leaf order.
  const std::vector<ObsPlan>& obs_plans() const { return obs_plans_; }
  const ActionPlan& action_plan() const { return action_plan_; }
  const std::vector<StackedPlacement>& stacked() const { return stacked_; }
  // What the pairing ignores, fills in or substitutes; sorted by message.
  const std::vector<Advisory>& dropped() const { return dropped_; }
  // Joining's notes and the frame and reference notes; sorted by message.
  const std::vector<Advisory>& plan_advisories() const { return advisories_; }

  // dropped, then plan_advisories, then the notes derived from the plan.
  std::vector<Advisory> advisories() const;
  std::vector<std::string> history_keys() const;
  std::vector<HistoryWindow> history_windows() const;
  // One per state input whose part widths are all known, in plan order.
  std::vector<StateLayout> state_layouts() const;
  std::map<std::string, std::uint32_t> stacks() const;
  // The top-level observation keys the plan reads; "<obs>" for the whole
  // observation (a source at the root or under a tuple index).
  std::set<std::string> referenced_obs_keys() const;
  // The describe lines, then "dropped:" and the dropped notes if any.
  std::string describe() const;
  // The action transform with this plan's action plan.
  tl::expected<apply::Tensor, std::string> transform_action(const apply::Value& action) const;

 private:
  std::vector<ObsPlan> obs_plans_;
  ActionPlan action_plan_;
  std::vector<StackedPlacement> stacked_;
  std::vector<Advisory> dropped_;
  std::vector<Advisory> advisories_;
};

}  // namespace korvex_adapters
