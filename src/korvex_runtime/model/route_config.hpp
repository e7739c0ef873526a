// What a route resolver hands the handler for one route (the adapter plan,
// the environment's spaces and the host's transforms), and what the route
// asks of the runtime that drives it in return.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_runtime::model {

struct HistoryNeeds {
  // The observation keys whose per-step rows each predict must carry, in
  // plan order.
  std::vector<std::string> keys;
  bool prunable = false;

  bool operator==(const HistoryNeeds&) const = default;
};

struct RouteNeeds {
  // Only when the runtime delivers history and the plan frame-stacks a key.
  std::optional<HistoryNeeds> history;
  std::optional<std::uint32_t> native_chunk;

  bool operator==(const RouteNeeds&) const = default;
};

// Owned by the route once accepted and never changed after.
struct RouteConfig {
  RouteConfig(korvex_adapters::ResolvedAdapter plan_, korvex_spaces::SpaceSpec observation_space_,
              korvex_spaces::SpaceSpec action_space_,
              std::unique_ptr<korvex_adapters::apply::CustomTransform> customs_ =
                  std::make_unique<korvex_adapters::apply::SkipCustoms>(),
              std::unique_ptr<korvex_adapters::apply::EncodingTransform> encodings_ =
                  std::make_unique<korvex_adapters::apply::NoEncodings>())
      : plan(std::move(plan_)),
        observation_space(std::move(observation_space_)),
        action_space(std::move(action_space_)),
        customs(std::move(customs_)),
        encodings(std::move(encodings_)) {}

  korvex_adapters::ResolvedAdapter plan;
  korvex_spaces::SpaceSpec observation_space;
  korvex_spaces::SpaceSpec action_space;
  // Never null.
  std::unique_ptr<korvex_adapters::apply::CustomTransform> customs;
  std::unique_ptr<korvex_adapters::apply::EncodingTransform> encodings;
  // Resolvers leave 1; resolution stores max(pinned horizon, 1).
  std::uint32_t execution_horizon = 1;
  // Resolvers leave false; resolution sets it when history was negotiated.
  bool history_negotiated = false;
};

}  // namespace korvex_runtime::model
