/*
 * Shows and edits the stored profiles, and prints an access token for scripts. The editing
 * commands change the store first and write their success line only once that has worked, so a
 * store error is returned with nothing printed. token goes through Platform::connect, which renews
 * the session before the token is read.
 */
#include "korvex_cli/profile/commands.hpp"

#include <fmt/format.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_cli/platform/platform.hpp"
#include "korvex_cli/render/profiles.hpp"

namespace korvex_cli::profile {

tl::expected<void, Error> profile_list(config::ProfileStore& store, Writer& out, const render::Style& style) {
  // The whole list is rendered before the first write, so a rendering error leaves no partial
  // output.
  auto text = render::render_profiles(store.config(), store, style);
  if (!text) return tl::unexpected(std::move(text.error()));
  return out.write_all(*text);
}

tl::expected<void, Error> profile_use(config::ProfileStore& store, std::string_view name, Writer& out,
                                      const render::Style& style) {
  if (auto set = store.set_default(name); !set) return set;
  return out.write_all(style.success(fmt::format("Using profile {} by default", config::quoted_name(name))) + "\n");
}

tl::expected<void, Error> profile_remove(config::ProfileStore& store, std::string_view name, Writer& out,
                                         const render::Style& style) {
  auto removal = store.remove(name);
  if (!removal) return tl::unexpected(std::move(removal.error()));
  // The removal can succeed without finding the name; that is turned into an error here so a
  // mistyped name does not look removed.
  if (!removal->removed) return tl::unexpected(Error(fmt::format("no profile named {}", config::quoted_name(name))));
  if (auto w = out.write_all(style.success(fmt::format("Removed profile {}", config::quoted_name(name))) + "\n"); !w) {
    return w;
  }
  // The configuration is read after the removal, so it holds only the remaining profiles. Removing
  // the default of two prints the hint; removing the last one does not.
  if (removal->was_default && !store.config().profiles.empty()) {
    return out.write_all("  " + style.muted("Choose a new default with `korvex profile use <name>`.") + "\n");
  }
  return {};
}

tl::expected<void, Error> token(config::ProfileStore& store, const cli::TokenArgs& args, Writer& out,
                                const Interrupt* interrupt) {
  auto platform = platform::Platform::connect(store, args.profile.profile, interrupt);
  if (!platform) return tl::unexpected(std::move(platform.error()));
  // Written without styling or escaping, so a script receives the token's exact text.
  if (!args.json) return out.write_all(platform->access_token() + "\n");
  std::string line = "{\"platform\":";
  // write_string appends the value as a quoted, escaped JSON string, so only the braces, keys and
  // commas are written by hand.
  korvex_base::json::write_string(line, platform->base_url());
  line += ",\"token\":";
  korvex_base::json::write_string(line, platform->access_token());
  line += "}\n";
  return out.write_all(line);
}

}  // namespace korvex_cli::profile
