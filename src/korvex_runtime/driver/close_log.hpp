// The WARN a model side's close gets when it fails as a route ends. The
// route's result stands; the owner that holds the model cleans up after it.
#pragma once

#include <string_view>

namespace korvex_runtime::driver {

// "model route close failed during route shutdown; relying on owner
// shutdown", with the close's error and the reason the route ended.
void warn_model_close_failed(std::string_view error, std::string_view reason);

}  // namespace korvex_runtime::driver
