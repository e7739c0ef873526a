// The authenticated REST client of one command: the acting profile's
// platform, a freshly renewed access token, and JSON requests made with it.
// Replies are untyped JSON documents with members sorted by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/helpers/http_client.hpp"

namespace korvex_cli::platform {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `text` with every byte but ASCII letters, digits and - . _ ~ percent-encoded,
// so an id taken from outside stays one path segment.
std::string path_segment(std::string_view text);

class Platform {
 public:
  // Resolves the profile and renews its session; nothing else is sent before the renewal.
  // Requests end early once `interrupt` (when given) is raised.
  static tl::expected<Platform, Error> connect(config::ProfileStore& store, const std::optional<std::string>& profile,
                                               const Interrupt* interrupt = nullptr);

  tl::expected<korvex_base::json::Value, Error> get(std::string_view path, const QueryPairs& query = {});
  tl::expected<korvex_base::json::Value, Error> post(std::string_view path, const korvex_base::json::Value& body);

  const std::string& base_url() const { return base_url_; }
  const std::string& access_token() const { return access_token_; }

 private:
  Platform(helpers::HttpClient client, config::ProfileStore& store, config::ResolvedProfile profile,
           std::string access_token);

  // Sends `request` with the current token; a 401 renews the session once and sends it again,
  // so a long wait outlives one access token.
  tl::expected<helpers::HttpResponse, Error> send(helpers::HttpRequest request, std::string_view unreachable);
  tl::expected<korvex_base::json::Value, Error> finish(tl::expected<helpers::HttpResponse, Error> response,
                                                       std::string_view label);

  helpers::HttpClient client_;
  config::ProfileStore* store_;
  config::ResolvedProfile profile_;
  std::string base_url_;
  std::string access_token_;
};

}  // namespace korvex_cli::platform
