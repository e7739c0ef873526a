/*
 * Sends requests through libcurl and follows redirects in its own loop, with a fresh curl handle
 * for each hop. http_client() sets up curl for the process and hands out the client. send() holds
 * one deadline across the hops and keeps what may change between them in a Hop. For each hop it
 * sets the options, pins local names, runs perform(), and then returns the response, fails, or
 * points the Hop at the redirect target.
 */
#include "korvex_cli/helpers/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "korvex_cli/helpers/url.hpp"

namespace korvex_cli::helpers {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Filled by write_body and read by send(); too_large lets send() tell a refused body from curl's
// other write errors.
struct Sink {
  std::string body;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The body never grows past the limit, so this subtraction cannot wrap, as a sum might. With the
  // limit at 67108864 and 67108860 bytes held, 4 more fit and 5 are refused.
  if (n > HttpClient::kMaxBodyBytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

std::string curl_text(CURLcode code, const char* detail) {
  // The detail buffer stays empty when curl has nothing more specific to say than the code's
  // general text.
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlPtr<char> owned(raw);
  return std::string(raw);
}

// "localhost" and "*.localhost" are promised to be this machine; pin them to
// the loopback address instead of trusting whatever DNS answers for them.
tl::expected<CurlPtr<curl_slist>, std::string> loopback_pins(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return tl::unexpected(std::string("out of memory"));
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return CurlPtr<curl_slist>();
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return CurlPtr<curl_slist>();
  std::string lower = *host;
  for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower != "localhost" && !lower.ends_with(".localhost")) return CurlPtr<curl_slist>();
  std::string entry = fmt::format("{}:{}:127.0.0.1,[::1]", *host, *port);
  CurlPtr<curl_slist> list(curl_slist_append(nullptr, entry.c_str()));
  if (!list) return tl::unexpected(std::string("out of memory"));
  return list;
}

// How often a transfer looks at its interrupt.
constexpr int kInterruptPollMs = 50;

// The transfer of `h`; with an interrupt, on a multi handle that is polled in
// short steps, so a raised interrupt ends the transfer within one step.
CURLcode perform(CURL* h, const Interrupt* interrupt, bool& interrupted) {
  if (interrupt == nullptr) return curl_easy_perform(h);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &queued);
      // No transfer is running any more, so the outcome is in the queued message; without one the
      // transfer counts as failed.
      result = (msg != nullptr && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (interrupt->raised()) {
      // The result stays CURLE_OK here, so the caller must look at interrupted before it looks at
      // the code.
      interrupted = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kInterruptPollMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // The easy handle has to leave the multi handle before either is cleaned up; h itself remains
  // the caller's to free.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

struct Hop {
  HttpRequest::Method method;
  std::string url;
  bool send_token;
  bool send_body;
};

}  // namespace

tl::expected<HttpClient, Error> http_client() {
  // The static runs the setup once, even with several threads calling, and a failure is kept and
  // returned to later callers too.
  static CURLcode init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
  if (init != CURLE_OK) return tl::unexpected(Error(curl_easy_strerror(init)).context("building HTTP client"));
  return HttpClient();
}

tl::expected<HttpResponse, Error> HttpClient::send(const HttpRequest& request) const {
  const Clock::time_point deadline = Clock::now() + kTotalTimeout;
  Hop hop{request.method, request.url, request.bearer_token.has_value(), true};
  std::string authorization;
  if (request.bearer_token) authorization = "Authorization: Bearer " + *request.bearer_token;
  // Overwrites the token's header line. Each return below calls this first, so a new way out of
  // the loop must do the same.
  auto wipe = [&] { std::fill(authorization.begin(), authorization.end(), '\0'); };

  for (int redirects = 0;; ++redirects) {
    CurlPtr<CURL> h(curl_easy_init());
    if (!h) {
      wipe();
      return tl::unexpected(Error("could not start an HTTP request"));
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Curl takes a timeout of 0 as no limit, so a spent deadline must end here. After hops that
    // took 25 s, the next one gets 5 s in all, and its connect limit shrinks from 10 s to 5 s as
    // well.
    if (remaining.count() <= 0) {
      wipe();
      return tl::unexpected(Error("operation timed out"));
    }
    char detail[CURL_ERROR_SIZE] = {};
    Sink sink;
    curl_easy_setopt(h.get(), CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to this loop, which drops the token and checks the scheme before the next
    // hop.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    auto connect = std::min(kConnectTimeout, remaining);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);

    auto pins = loopback_pins(hop.url);
    if (!pins) {
      wipe();
      return tl::unexpected(Error(pins.error()));
    }
    // Curl does not copy this list or the header list, so both must live until perform() has
    // returned.
    if (*pins) curl_easy_setopt(h.get(), CURLOPT_RESOLVE, pins->get());

    CurlPtr<curl_slist> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        // The append usually returns the same head it was given. Without the release above, reset
        // would free the list it is about to hold; a failed append leaves the old list in place.
        headers.reset(next);
      }
      return next != nullptr;
    };
    bool headers_ok = true;
    if (hop.send_token) headers_ok = add_header(authorization);
    if (hop.method == HttpRequest::Method::Post) {
      curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
      const std::string& body = hop.send_body ? request.body : std::string();
      // The size must be set before the copy below, or curl would measure the body as a C string
      // and stop at a NUL byte.
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
      if (hop.send_body && request.content_type) {
        headers_ok = headers_ok && add_header("Content-Type: " + *request.content_type);
      }
    } else {
      curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    }
    if (!headers_ok) {
      wipe();
      return tl::unexpected(Error("out of memory"));
    }
    if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());

    // A null interrupt makes perform() block until the transfer ends.
    const Interrupt* interrupt = request.interruptible ? interrupt_ : nullptr;
    if (interrupt != nullptr && interrupt->raised()) {
      wipe();
      return tl::unexpected(Error("interrupted"));
    }
    bool interrupted = false;
    CURLcode code = perform(h.get(), interrupt, interrupted);
    if (interrupted) {
      wipe();
      return tl::unexpected(Error("interrupted"));
    }
    if (code != CURLE_OK) {
      wipe();
      if (sink.too_large) return tl::unexpected(Error(fmt::format("response body exceeds {} bytes", kMaxBodyBytes)));
      return tl::unexpected(Error(curl_text(code, detail)));
    }
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    location != nullptr && location[0] != '\0';
    if (!redirect) {
      wipe();
      return HttpResponse{status, std::move(sink.body)};
    }
    // Ten redirects are followed, making eleven requests at most; another redirect after that
    // fails.
    if (redirects == kMaxRedirects) {
      wipe();
      return tl::unexpected(Error(fmt::format("more than {} redirects", kMaxRedirects)));
    }
    // The location string belongs to the curl handle, which is freed at the end of this round, so
    // it is copied.
    std::string next(location);
    if (starts_with_ignore_case(hop.url, "https://") && !starts_with_ignore_case(next, "https://")) {
      wipe();
      return tl::unexpected(Error(fmt::format("refusing a redirect from https to {}", next)));
    }
    // The token was meant for the first URL only; 303, and 301/302 after a
    // POST, continue as a GET without the body, as browsers do.
    hop.send_token = false;
    // A 307 or 308 keeps the method and the body.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == HttpRequest::Method::Post)) {
      hop.method = HttpRequest::Method::Get;
      hop.send_body = false;
    }
    hop.url = std::move(next);
  }
}

}  // namespace korvex_cli::helpers
