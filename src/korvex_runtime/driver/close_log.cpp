/*
 * Logs one structured warning under the driver hooks' target, keeping the close error and the
 * route's end reason as separate fields.
 */
#include "korvex_runtime/driver/close_log.hpp"

#include "korvex_base/log.hpp"
#include "korvex_runtime/hooks/invoke.hpp"

namespace korvex_runtime::driver {

void warn_model_close_failed(std::string_view error, std::string_view reason) {
  using korvex_base::log::field;
  KVX_WARN(hooks::kDriverTarget, "model route close failed during route shutdown; relying on owner shutdown",
           field("error", error), field("reason", reason));
}

}  // namespace korvex_runtime::driver
