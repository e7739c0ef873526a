// Tying an environment's tags to its observation and action spaces: every
// tagged leaf checked against the space it names (kind, rank, width, role
// convention, declared range against finite bounds), ranges the space implies
// filled in, and the result listed as typed features for planning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/advisory.hpp"
#include "korvex_adapters/path.hpp"
#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/spec/action.hpp"
#include "korvex_adapters/spec/document.hpp"

namespace korvex_adapters {

// A camera. A dimension the shape does not give (negative, or from 2^32) is 0.
struct ImageFeature {
  std::optional<spec::Range> bounds;  // one finite value for each of low and high over the whole image
  NodePath path;
  std::string role;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  spec::ImageLayout layout = spec::ImageLayout::Hwc;
  bool upside_down = false;
};

// A numeric vector: a whole state leaf, or one roled field of a split layout
// (which shares the layout's path and carries its offset).
struct StateFeature {
  std::optional<spec::Range> range;
  NodePath path;
  std::string role;
  std::optional<spec::AcceptSet<spec::RotationEncoding>> encoding;
  std::optional<std::string> frame;
  std::optional<std::uint32_t> offset;
  std::uint32_t width = 0;
};

struct TextFeature {
  NodePath path;
  std::string role;
};

using EnvFeature = std::variant<ImageFeature, StateFeature, TextFeature>;

// A tag leaf of a kind this build does not know.
struct UnknownFeature {
  NodePath path;
  std::string kind;
  std::optional<std::string> role;
};

struct EnvFeatures {
  std::vector<EnvFeature> features;      // tag-tree order
  std::vector<UnknownFeature> unknown;   // tag-tree order
  spec::Action action;                   // the tags' layout, ranges completed from the space
  std::vector<Advisory> advisories;      // all "info", in the order made
};

// Role to kind of the unknown features that declare a role; a later feature
// wins over an earlier one with the same role.
using UnknownRoles = std::map<std::string, std::string>;
UnknownRoles unknown_roles(const std::vector<UnknownFeature>& unknown);

struct JoinError {
  struct UnresolvedKey { std::string path; };
  struct KindMismatch { std::string path; std::string tagged; std::string space; };
  struct TupleArity { std::string path; std::uint64_t declared; std::uint64_t actual; };
  struct StateEncodingWidth { std::string path; std::string encoding; std::uint32_t n; std::uint32_t width; };
  struct SplitWidth { std::string path; std::uint32_t sum; std::uint32_t width; };
  struct SplitOverflow { std::string path; };
  struct SplitDuplicateRole { std::string path; std::string role; };
  struct RangeMismatch { std::string label; spec::Range range; spec::Range bounds; };
  // Uniform finite bounds with low above high cannot give a range.
  struct InvertedBounds { std::string label; spec::Range bounds; };
  struct ActionNotBox { std::string space; };
  struct ActionWidth { std::uint32_t sum; std::uint32_t width; };
  struct ActionOverflow {};
  struct ActuatorEncodingWidth { std::string role; std::string encoding; std::uint32_t n; std::uint32_t dim; };
  struct RoleDimLaw { std::string label; std::string role; std::uint32_t n; std::uint32_t width; };

  std::variant<UnresolvedKey, KindMismatch, TupleArity, StateEncodingWidth, SplitWidth, SplitOverflow,
               SplitDuplicateRole, RangeMismatch, InvertedBounds, ActionNotBox, ActionWidth, ActionOverflow,
               ActuatorEncodingWidth, RoleDimLaw>
      kind;
};

std::string to_string(const JoinError& e);

// The first misfit in order: observation tree depth first, then the action
// view, the layout's width, each actuator; then the notes (layout hints,
// then roles outside the registry).
tl::expected<EnvFeatures, JoinError> join(const spec::EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action);

// Only roles registered with a fixed width are held to it.
tl::expected<void, JoinError> check_role_dim_law(const std::string& role, std::uint32_t width,
                                                 const std::string& label);

// Refuses a role the environment declares only on a leaf of unknown kind.
tl::expected<void, std::string> reject_referenced_unknown(const std::string& role, const NodePath& path,
                                                          const UnknownRoles& unknown);

}  // namespace korvex_adapters
