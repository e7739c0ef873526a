// The actions of one predict for one route: the frame to execute now, and
// the later frames of an action chunk that the runtime replays in order.
#pragma once

#include <vector>

#include "korvex_spaces/value.hpp"

namespace korvex_runtime::model {

struct PredictFrames {
  // One environment action per lane, in lane order.
  std::vector<korvex_spaces::SpaceValue> actions;
  // In execution order, each with one action per lane; empty for a
  // single-step prediction.
  std::vector<std::vector<korvex_spaces::SpaceValue>> replay;
};

}  // namespace korvex_runtime::model
