// Short descriptions of an assembled model input ("uint8[84, 84, 3]",
// "{image: uint8[84, 84, 3], state: float32[7]}"), appended to the message of
// a model call's failure so the user sees what the model was given.
#pragma once

#include <string>
#include <vector>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_runtime/model/result.hpp"

namespace korvex_runtime::model {

std::string value_summary(const korvex_adapters::apply::Value& value);

// "adapter-assembled model input (per lane): {first lane}; lanes: {count}",
// or "adapter-assembled model input: (no lanes)".
std::string input_summary(const std::vector<korvex_adapters::apply::Value>& lane_inputs);

// Model and internal errors get "\n{summary}" appended (the flag kept);
// every other error is returned unchanged.
Error annotate_predict_error(Error error, const std::string& summary);

}  // namespace korvex_runtime::model
