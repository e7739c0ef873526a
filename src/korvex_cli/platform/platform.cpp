/*
 * Turns the acting profile into authenticated HTTP calls that return JSON. connect renews the
 * session and builds the object; get and post then build a request and pass it through send, which
 * adds the bearer token and deals with a 401, and finish, which parses the reply and puts it in
 * canonical form. The access token is shared state: a renewal inside send replaces it for later
 * calls. The profile store is held by pointer, so it must outlive the object.
 */
#include "korvex_cli/platform/platform.hpp"

#include <fmt/format.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_cli/auth/sign_in.hpp"
#include "korvex_cli/helpers/form.hpp"
#include "korvex_cli/helpers/json_response.hpp"

namespace korvex_cli::platform {

namespace json = korvex_base::json;

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: with a signed char, bytes from 0x80 up would be negative and so
  // would the table index. Byte 0xE9 splits into 14 and 9 and becomes %E9.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // "." and ".." are segments with a meaning of their own in a path.
  if (out == "." || out == "..") {
    std::string dotted;
    // Dots pass the loop above unchanged, so they are replaced here one for one: ".." becomes
    // "%2E%2E".
    for (std::size_t i = 0; i < out.size(); ++i) dotted += "%2E";
    return dotted;
  }
  return out;
}

// base_url_ is read from the profile_ member, as the parameter has been moved from by then.
// Members initialise in declaration order, so profile_ must stay declared before base_url_.
Platform::Platform(helpers::HttpClient client, config::ProfileStore& store, config::ResolvedProfile profile,
                   std::string access_token)
    : client_(std::move(client)),
      store_(&store),
      profile_(std::move(profile)),
      base_url_(profile_.platform.value_or("")),
      access_token_(std::move(access_token)) {}

tl::expected<Platform, Error> Platform::connect(config::ProfileStore& store,
                                                const std::optional<std::string>& profile,
                                                const Interrupt* interrupt) {
  config::ResolvedProfile resolved = store.resolve(profile);
  auto client = helpers::http_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  // Set before the renewal, so that the renewal's own requests can be interrupted too.
  client->set_interrupt(interrupt);
  auto renewed = auth::refresh_session_in(*client, store, resolved, std::nullopt);
  if (!renewed) return tl::unexpected(std::move(renewed.error()));
  return Platform(std::move(*client), store, std::move(resolved), std::move(renewed->credentials.access_token));
}

// The request is kept after the first attempt because it may be sent again. A second 401 is not
// retried but returned as an ordinary response for finish to judge. The `unreachable` text is
// added only when the client returned no response; a failed renewal reports its own error.
tl::expected<helpers::HttpResponse, Error> Platform::send(helpers::HttpRequest request,
                                                          std::string_view unreachable) {
  request.bearer_token = access_token_;
  auto response = client_.send(request);
  if (response && response->status == 401) {
    auto renewed = auth::refresh_session_in(client_, *store_, profile_, std::nullopt);
    if (!renewed) return tl::unexpected(std::move(renewed.error()));
    access_token_ = std::move(renewed->credentials.access_token);
    request.bearer_token = access_token_;
    response = client_.send(request);
  }
  if (!response) return tl::unexpected(std::move(response.error()).context(std::string(unreachable)));
  return response;
}

// Takes the result of send as it is, so get and post need no error check between the two steps.
// The label names the request for expect_json.
tl::expected<json::Value, Error> Platform::finish(tl::expected<helpers::HttpResponse, Error> response,
                                                  std::string_view label) {
  if (!response) return tl::unexpected(std::move(response.error()));
  auto document = helpers::expect_json(*response, label);
  if (!document) return tl::unexpected(std::move(document.error()));
  return helpers::canonical(std::move(*document));
}

tl::expected<json::Value, Error> Platform::get(std::string_view path, const QueryPairs& query) {
  helpers::HttpRequest request;
  request.method = helpers::HttpRequest::Method::Get;
  request.url = base_url_ + std::string(path);
  // Pairs keep their order and names may repeat. limit=20 followed by q=x yields "?limit=20&q=x",
  // and an empty query adds no question mark.
  for (std::size_t i = 0; i < query.size(); ++i) {
    request.url.push_back(i == 0 ? '?' : '&');
    helpers::append_form_component(request.url, query[i].first);
    request.url.push_back('=');
    helpers::append_form_component(request.url, query[i].second);
  }
  auto response = send(std::move(request), fmt::format("GET {}: could not reach {}", path, base_url_));
  return finish(std::move(response), fmt::format("GET {}", path));
}

tl::expected<json::Value, Error> Platform::post(std::string_view path, const json::Value& body) {
  helpers::HttpRequest request;
  request.method = helpers::HttpRequest::Method::Post;
  request.url = base_url_ + std::string(path);
  request.content_type = "application/json";
  request.body = json::to_compact(body);
  auto response = send(std::move(request), fmt::format("POST {}: could not reach {}", path, base_url_));
  return finish(std::move(response), fmt::format("POST {}", path));
}

}  // namespace korvex_cli::platform
