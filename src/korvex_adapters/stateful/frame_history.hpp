// The steps that feed the frame history: frames of a step the model is not
// asked about enter the windows, and the model input of a predicted step has
// each stacked image replaced by its window's frames.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_adapters/stateful/frame_buffers.hpp"

namespace korvex_adapters::stateful {

// Every frame is computed before any window changes; a push failure keeps
// the pushes of earlier inputs. Without stacked inputs nothing is touched.
tl::expected<void, std::string> observe_obs(const ResolvedAdapter& adapter, const std::string& episode_id,
                                            FrameBuffers& buffers, const apply::ObsMap& observation);

// The observation transform and the host's re-packing, then for every
// stacked input: push its frame, and replace it by the stack of the window's
// frames (all of them, or those the input's offsets pick).
tl::expected<apply::Value, std::string> assemble_obs(const ResolvedAdapter& adapter,
                                                     const apply::ObsMap& observation, const std::string& episode_id,
                                                     FrameBuffers& buffers, const apply::CustomTransform& customs,
                                                     const apply::EncodingTransform& encodings);

}  // namespace korvex_adapters::stateful
