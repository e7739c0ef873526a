// The one HTTP client configuration of the command-line client (libcurl):
// 30 s per request, 10 s to connect, certificates checked against the system
// trust store, only http and https, and redirects followed without the
// Authorization header and never from https down to plain http.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"
#include "korvex_cli/interrupt.hpp"

namespace korvex_cli::helpers {

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  // Sent as "Authorization: Bearer {token}" to the first URL only, never logged.
  std::optional<std::string> bearer_token;
  std::optional<std::string> content_type;
  std::string body;
  // False for a request whose answer must not be lost once it is sent (a
  // session refresh: the old refresh token is spent), so Ctrl-C waits for it.
  bool interruptible = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kTotalTimeout{30'000};
  static constexpr std::chrono::milliseconds kConnectTimeout{10'000};
  static constexpr int kMaxRedirects = 10;
  // A larger reply is refused rather than held in memory.
  static constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

  // Fails only when no response arrives (bad URL, resolution, connection,
  // TLS, timeout, refused redirect); any status is a response.
  // Fails with "interrupted" soon after `interrupt` is raised.
  tl::expected<HttpResponse, Error> send(const HttpRequest& request) const;

  // Requests end early once `interrupt` (which must outlive the client) is raised.
  void set_interrupt(const Interrupt* interrupt) { interrupt_ = interrupt; }

 private:
  friend tl::expected<HttpClient, Error> http_client();
  HttpClient() = default;

  const Interrupt* interrupt_ = nullptr;
};

// Sets up the HTTP library for the process on first use ("building HTTP client" on failure).
tl::expected<HttpClient, Error> http_client();

}  // namespace korvex_cli::helpers
