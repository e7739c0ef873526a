// Turning a platform response into a JSON document or into an error whose
// text names the request by its label, the status with its reason phrase and
// the server's own explanation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"
#include "korvex_base/json/value.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/helpers/http_client.hpp"

namespace korvex_cli::helpers {

// The server's explanation in an error body: `error.message` when the body is
// exactly {"error":{"message":"…"}} (other members ignored) and the message is
// not empty, else the whole body; at most 300 characters, never split inside one.
std::string error_message(std::string_view body);

// The body of a 2xx response, else "{label} failed with HTTP {status}: {message}".
tl::expected<std::string, Error> expect_success(const HttpResponse& response, std::string_view label);

// One JSON document and nothing after it.
tl::expected<korvex_base::json::Value, korvex_base::json::Error> parse_json_document(std::string_view text);

// Members sorted by name (bytes) at every level, a repeated name keeping its last value.
korvex_base::json::Value canonical(korvex_base::json::Value value);

// The body parsed by `parse` (text -> tl::expected<T, json::Error>); a parse
// failure becomes "parsing {label} response" over the reader's error.
template <typename Parse>
auto expect_json(const HttpResponse& response, std::string_view label, Parse parse)
    -> tl::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type, Error>;

tl::expected<korvex_base::json::Value, Error> expect_json(const HttpResponse& response, std::string_view label);

// GET `url` (with the bearer token when given) and expect_json; a request that
// gets no response fails with "{label}: could not reach {url}".
template <typename Parse>
auto get_json(const HttpClient& client, std::string_view url, const std::optional<std::string>& token,
              std::string_view label, Parse parse)
    -> tl::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type, Error>;

tl::expected<korvex_base::json::Value, Error> get_json(const HttpClient& client, std::string_view url,
                                                       const std::optional<std::string>& token, std::string_view label);

// The GET itself, for get_json.
tl::expected<HttpResponse, Error> get_response(const HttpClient& client, std::string_view url,
                                               const std::optional<std::string>& token, std::string_view label);

Error parsing_response_error(const korvex_base::json::Error& e, std::string_view label);

template <typename Parse>
auto expect_json(const HttpResponse& response, std::string_view label, Parse parse)
    -> tl::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type, Error> {
  auto body = expect_success(response, label);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto parsed = parse(std::string_view(*body));
  if (!parsed) return tl::unexpected(parsing_response_error(parsed.error(), label));
  return std::move(*parsed);
}

template <typename Parse>
auto get_json(const HttpClient& client, std::string_view url, const std::optional<std::string>& token,
              std::string_view label, Parse parse)
    -> tl::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type, Error> {
  auto response = get_response(client, url, token, label);
  if (!response) return tl::unexpected(std::move(response.error()));
  return expect_json(*response, label, std::move(parse));
}

}  // namespace korvex_cli::helpers
