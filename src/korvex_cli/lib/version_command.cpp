/*
 * Prints a heading and three key-value lines, the last naming the distribution; the first failed
 * write ends the output and is returned.
 */
#include "korvex_cli/lib/version_command.hpp"

#include <cstdlib>

#include "korvex_base/text.hpp"
#include "korvex_base/version.hpp"

namespace korvex_cli::lib {

std::string cli_distribution() {
  const char* env = std::getenv("KORVEX_CLI_DISTRIBUTION");
  // Unset, non-UTF-8 and blank values alike fall back to "standalone".
  if (env != nullptr && korvex_base::is_utf8(env)) {
    std::string_view trimmed = korvex_base::trim(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "standalone";
}

tl::expected<void, Error> version(Writer& out, const render::Style& style) {
  if (auto w = render::write_heading(out, style, "Korvex CLI"); !w) return w;
  if (auto w = render::write_key_value(out, style, "Version", korvex_base::kPackageVersion); !w) return w;
  if (auto w = render::write_key_value(out, style, "Edition", korvex_base::kWorkflowEdition); !w) return w;
  // This value can come from the environment, so it goes through terminal_safe before printing.
  return render::write_key_value(out, style, "Distribution", render::terminal_safe(cli_distribution()));
}

}  // namespace korvex_cli::lib
