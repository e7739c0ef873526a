/*
 * Reads the opt-in variable and folds its value into the options. The value can grant the
 * permission but not withdraw it.
 */
#include "korvex_grpc/lifecycle/remote_shutdown.hpp"

#include <cstdlib>

#include "korvex_base/text.hpp"

namespace korvex_grpc::lifecycle {

ServeOptions apply_remote_shutdown_opt_in(ServeOptions options, std::optional<std::string_view> raw_value) {
  if (options.allow_remote_shutdown) return options;
  bool allowed = false;
  if (raw_value && korvex_base::is_utf8(*raw_value)) {
    std::string_view v = korvex_base::trim(*raw_value);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    bool is_true = v.size() == 4 && lower(v[0]) == 't' && lower(v[1]) == 'r' && lower(v[2]) == 'u' && lower(v[3]) == 'e';
    // " TRUE " is trimmed, lowered and accepted; "yes", "0" and an unset variable leave the
    // permission off.
    allowed = is_true || v == "1";
  }
  options.allow_remote_shutdown = allowed;
  return options;
}

std::optional<std::string_view> remote_shutdown_env_value() {
  const char* v = std::getenv(kAllowRemoteShutdownEnv);
  if (!v) return std::nullopt;
  // Borrows the environment's own storage, so use it before the variable is changed.
  return std::string_view(v);
}

}  // namespace korvex_grpc::lifecycle
