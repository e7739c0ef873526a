/*
 * Turns HTTP responses into text, JSON values or readable errors. get_response() sends a GET and
 * names the URL when no response arrives; expect_success() passes on a 2xx body and turns other
 * statuses into an error built with error_message(). The expect_json() and get_json() defined here
 * hand parse_json_document to overloads that take the parser as an argument.
 */
#include "korvex_cli/helpers/json_response.hpp"

#include <map>

#include <fmt/format.h>

#include "korvex_base/json/reader.hpp"
#include "korvex_base/text.hpp"
#include "korvex_cli/helpers/reason_phrase.hpp"

namespace korvex_cli::helpers {
namespace json = korvex_base::json;

namespace {

constexpr std::size_t kMaxMessageChars = 300;

// Reads an object, calling `member(key)` for each key; `member` reads the
// value and returns false when the document is not of the expected shape.
template <typename Member>
bool read_object(json::Reader& r, Member member) {
  if (auto t = r.peek(); !t || *t != json::Token::Object) return false;
  if (!r.begin_object(json::DuplicateKeys::Error)) return false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    // The result has two layers: an error ends the read above, an empty key marks the end of the
    // object, and otherwise a member follows.
    if (!*key) return true;
    if (!member(**key)) return false;
  }
}

// `error.message` of the error body shape, or none when the body is not of it.
std::optional<std::string> error_body_message(std::string_view body) {
  json::Reader r(body);
  std::optional<std::string> message;
  bool saw_error = false;
  bool ok = read_object(r, [&](const std::string& key) {
    if (key != "error") return r.skip_value().has_value();
    saw_error = true;
    return read_object(r, [&](const std::string& inner) {
      if (inner != "message") return r.skip_value().has_value();
      if (auto t = r.peek(); !t || *t != json::Token::String) return false;
      auto s = r.read_string();
      if (!s) return false;
      message = std::move(*s);
      return true;
    });
  });
  // The message counts only if the whole body reads to its end, so a broken or trailing part sends
  // the caller back to the raw text.
  if (!ok || !saw_error || !message || !r.finish()) return std::nullopt;
  return message;
}

// Counts code points, not bytes, so the cut never splits a character: "é" is two bytes but uses up
// one of the limit.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < limit) {
    korvex_base::next_code_point(text, i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::string error_message(std::string_view body) {
  // Decoding comes first so that the JSON reader and the cut both work on valid UTF-8. A body of
  // {"error":{"message":"expired"}} gives "expired"; one of another shape, or with an empty
  // message, gives its own first 300 characters.
  std::string valid = korvex_base::decode_utf8_lossy(body);
  auto message = error_body_message(valid);
  if (message && !message->empty()) return first_chars(*message, kMaxMessageChars);
  return first_chars(valid, kMaxMessageChars);
}

tl::expected<std::string, Error> expect_success(const HttpResponse& response, std::string_view label) {
  if (response.status >= 200 && response.status <= 299) return response.body;
  return tl::unexpected(Error(
      fmt::format("{} failed with HTTP {}: {}", label, status_text(response.status), error_message(response.body))));
}

tl::expected<json::Value, json::Error> parse_json_document(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  // Text left over after the first value is an error.
  if (auto f = r.finish(); !f) return tl::unexpected(f.error());
  return v;
}

// Sorts object keys at every depth and leaves array order alone: {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}. If a key occurs twice, the last value wins.
json::Value canonical(json::Value value) {
  if (auto* array = std::get_if<json::Array>(&value.data)) {
    for (auto& element : *array) element = canonical(std::move(element));
  } else if (auto* object = std::get_if<json::Object>(&value.data)) {
    std::map<std::string, json::Value> members;
    for (auto& m : *object) members.insert_or_assign(std::move(m.key), canonical(std::move(m.value)));
    json::Object sorted;
    sorted.reserve(members.size());
    for (auto& [key, v] : members) sorted.push_back({key, std::move(v)});
    *object = std::move(sorted);
  }
  return value;
}

Error parsing_response_error(const json::Error& e, std::string_view label) {
  return Error(json::to_string(e)).context(fmt::format("parsing {} response", label));
}

tl::expected<json::Value, Error> expect_json(const HttpResponse& response, std::string_view label) {
  return expect_json(response, label, parse_json_document);
}

tl::expected<HttpResponse, Error> get_response(const HttpClient& client, std::string_view url,
                                               const std::optional<std::string>& token, std::string_view label) {
  HttpRequest request;
  request.url = std::string(url);
  request.bearer_token = token;
  // The method stays at its default, Get. A response of any status is returned as it is, so the
  // caller must check the status.
  auto response = client.send(request);
  if (!response) {
    return tl::unexpected(std::move(response.error()).context(fmt::format("{}: could not reach {}", label, url)));
  }
  return response;
}

tl::expected<json::Value, Error> get_json(const HttpClient& client, std::string_view url,
                                          const std::optional<std::string>& token, std::string_view label) {
  return get_json(client, url, token, label, parse_json_document);
}

}  // namespace korvex_cli::helpers
