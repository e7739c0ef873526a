/*
 * Visits each plan in order with Produce, places what it yields through a NodeBuilder, and stops
 * at the first error, in which case the partly built payload is dropped.
 */
#include "korvex_adapters/apply/obs.hpp"

#include "korvex_adapters/apply/image.hpp"
#include "korvex_adapters/apply/node_builder.hpp"
#include "korvex_adapters/apply/state.hpp"
#include "korvex_adapters/apply/text.hpp"

namespace korvex_adapters::apply {

namespace {

using Produced = tl::expected<std::optional<Value>, std::string>;

// Image and state plans yield a value or fail; wrapping that value in an optional gives the
// overloads of Produce the single return type std::visit requires.
Produced lift(tl::expected<Value, std::string> v) {
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::optional<Value>{std::move(*v)};
}

struct Produce {
  const ObsMap& observation;
  const CustomTransform& customs;

  Produced operator()(const ImagePlan& p) const { return lift(apply_image(p, observation)); }
  Produced operator()(const StatePlan& p) const { return lift(apply_state(p, observation)); }
  Produced operator()(const TextPlan& p) const { return apply_text(p, observation); }
  Produced operator()(const CustomPlan& p) const { return customs.apply(p.label, p.transform, observation); }
};

}  // namespace

tl::expected<Value, std::string> transform_obs(const std::vector<ObsPlan>& obs_plans, const ObsMap& observation,
                                               const CustomTransform& customs) {
  NodeBuilder builder;
  const Produce produce{observation, customs};
  for (const auto& plan : obs_plans) {
    auto value = std::visit(produce, plan);
    if (!value) return tl::unexpected(std::move(value.error()));
    // The outer layer is result or error, the inner one value or nothing: an input that yields
    // nothing is skipped without failing, and its path is not created.
    if (!*value) continue;
    if (auto placed = builder.place(plan_path(plan).segments(), std::move(**value)); !placed)
      return tl::unexpected(std::move(placed.error()));
  }
  return std::move(builder).finish();
}

}  // namespace korvex_adapters::apply
