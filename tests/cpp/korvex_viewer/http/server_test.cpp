/*
 * Starts real servers on loopback ports and talks to them over plain sockets, so the header
 * checks, routing and shutdown are tested together. Each request asks for the connection to be
 * closed, because the client reads until the end of the stream. Refusals are checked twice: by the
 * 403 status, and by the shared state, which must not have changed. The later tests hold
 * connections open without sending anything, to bound how long such a client can delay other
 * requests or the destruction of the server.
 */
#include "korvex_viewer/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "korvex_base/log.hpp"

namespace korvex_viewer::http {
namespace {

// One raw HTTP/1.1 exchange with 127.0.0.1:port; the whole answer.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Returned as the answer, this text fails the callers' status checks and appears in the
    // messages of those that print the answer.
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buf[4096];
  // No length is parsed: the loop ends when the server closes the connection, so a request that
  // leaves it open would block here until the server gives up. A receive error also ends it and
  // returns what has arrived so far.
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The host goes into the header verbatim, so a test can send a foreign name, another port or an
// empty value while still connecting to the loopback address.
std::string get(std::uint16_t port, std::string_view target, std::string_view host, std::string_view method = "GET") {
  return http_exchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", method, target, host));
}

// The answer must contain the blank line that ends the headers; the 4 skips its "\r\n\r\n".
std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(Server, ServesOnTheBoundPortAndLogsIt) {
  // The capture has to exist before the server starts, or the line logged at startup would be
  // missed.
  korvex_base::log::testing::Capture capture("info");
  auto shared = HttpShared::create(true);
  shared->sources = {"a", "b"};
  // Port 0 lets the system pick a free port, so tests can run side by side; port() then tells
  // which one it was.
  auto server = Server::spawn(0, shared);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  ASSERT_NE(port, 0);
  const std::string host = fmt::format("127.0.0.1:{}", port);

  const std::string hud = get(port, "/hud.json", host);
  EXPECT_TRUE(hud.starts_with("HTTP/1.1 200")) << hud;
  EXPECT_NE(hud.find("Content-Type: application/json"), std::string::npos);
  // The 15 characters are the document's first key and value, which shows that the body starts
  // right behind the headers.
  EXPECT_EQ(body(hud).substr(0, 15), R"({"chunk_len":0,)");

  EXPECT_EQ(body(get(port, "/select?i=+1", host)), R"({"ok":true})");
  EXPECT_EQ(shared->selected.load(), 1u);
  EXPECT_TRUE(get(port, "/Frame", host).starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(get(port, "/skip", host, "POST").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(shared->skip.load());
  EXPECT_TRUE(get(port, "/", fmt::format("LocalHost:{}", port)).starts_with("HTTP/1.1 200"));

  // reset() acts on the smart pointer inside the result and destroys the server, while (*server)->
  // reaches the server itself. The log is read after that, and the line must have appeared exactly
  // once.
  server->reset();
  const auto lines = capture.with_message(fmt::format("viewer: serving on http://localhost:{}", port));
  EXPECT_EQ(lines.size(), 1u);
}

TEST(Server, RefusesRequestsForAnyOtherHost) {
  auto shared = HttpShared::create(true);
  shared->sources = {"a", "b"};
  auto server = Server::spawn(0, shared);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  for (std::string host : {std::string("evil.example:") + std::to_string(port),
                           std::string("localhost.evil.example:") + std::to_string(port),
                           std::string("127.0.0.2:") + std::to_string(port), std::string("")}) {
    const std::string answer = get(port, "/select?i=1", host);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << host << "\n" << answer;
    EXPECT_TRUE(get(port, "/skip", host).starts_with("HTTP/1.1 403")) << host;
  }
  // An HTTP/1.0 request may leave out Host altogether, which must be refused like a wrong one.
  // Either version in the status line will do; the request is sent again if the first comparison
  // fails.
  EXPECT_TRUE(http_exchange(port, "GET /skip HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 403") ||
              http_exchange(port, "GET /skip HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 403"));
  // The loop asked for index 1 and for a skip, so untouched values show that the refusal came
  // before the route could act.
  EXPECT_EQ(shared->selected.load(), 0u);
  EXPECT_FALSE(shared->skip.load());
}

// A request with these extra header lines, answered and closed.
std::string get_with(std::uint16_t port, std::string_view target, std::string_view host, std::string_view headers,
                     std::string_view method = "GET") {
  // The extra headers are pasted in directly before Connection, so each of them must bring its own
  // "\r\n".
  return http_exchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", method,
                                         target, host, headers));
}

TEST(Server, AnotherSitesPageCannotSkipOrSelectButTheViewersOwnPageAndCurlCan) {
  auto shared = HttpShared::create(true);
  shared->sources = {"a", "b", "c"};
  auto server = Server::spawn(0, shared);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const std::string own = fmt::format("http://{}", host);

  // What a browser sends for <img src=".../skip"> on another page, for a
  // form posted from it, and what an older browser sends without
  // Sec-Fetch-Site.
  const std::string foreign[] = {
      "Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/page.html\r\n",
      "Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:8000/\r\n",
      "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n",
      "Origin: http://evil.example\r\n",
      "Referer: http://evil.example/\r\n",
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n",
  };
  // The last row sends Sec-Fetch-Site twice with conflicting values; the same-origin one, although
  // first, must not be enough. Each row is tried with GET and POST, as an image tag and a form
  // would send them.
  for (const std::string& headers : foreign) {
    for (std::string_view method : {"GET", "POST"}) {
      const std::string skip = get_with(port, "/skip", host, headers, method);
      EXPECT_TRUE(skip.starts_with("HTTP/1.1 403")) << headers << skip;
      EXPECT_EQ(body(skip), "cross-site request refused");
      EXPECT_TRUE(get_with(port, "/select?i=2", host, headers, method).starts_with("HTTP/1.1 403")) << headers;
    }
    // What only reads the page's state is answered as before.
    EXPECT_TRUE(get_with(port, "/hud.json", host, headers).starts_with("HTTP/1.1 200")) << headers;
  }
  // Checked once after all rows, since a single accepted request would have left its mark: nothing
  // in the loop resets the flag or the index.
  EXPECT_FALSE(shared->skip.load());
  EXPECT_EQ(shared->selected.load(), 0u);

  // The page's own fetches, an address typed in the browser, and curl.
  const std::string accepted[] = {
      fmt::format("Sec-Fetch-Site: same-origin\r\nReferer: {}/\r\n", own),
      fmt::format("Sec-Fetch-Site: same-origin\r\nOrigin: {}\r\nReferer: {}/\r\n", own, own),
      "Sec-Fetch-Site: none\r\n",
      "User-Agent: curl/7.88.1\r\nAccept: */*\r\n",
  };
  std::size_t index = 0;
  for (const std::string& headers : accepted) {
    // The previous row left the flag set, so it is cleared to make this row prove its own skip.
    shared->skip.store(false);
    EXPECT_EQ(body(get_with(port, "/skip", host, headers)), R"({"ok":true})") << headers;
    EXPECT_TRUE(shared->skip.load()) << headers;
    // The index runs 1, 2, 0, 1 over the four rows, so it differs from the previous selection each
    // time and a request without effect is noticed.
    index = (index + 1) % 3;
    EXPECT_EQ(body(get_with(port, fmt::format("/select?i={}", index), host, headers)), R"({"ok":true})");
    EXPECT_EQ(shared->selected.load(), index) << headers;
  }
}

// `ssh -L 9000:localhost:8080` makes the browser send "Host: localhost:9000".
TEST(Server, AnswersThroughAPortForwardToAnotherLocalPort) {
  auto shared = HttpShared::create(true);
  shared->sources = {"a", "b"};
  auto server = Server::spawn(0, shared);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  // Any port but the bound one would do; 9001 steps in when the system happened to choose 9000.
  const std::uint16_t other = port == 9000 ? 9001 : 9000;
  EXPECT_TRUE(get(port, "/select?i=1", fmt::format("localhost:{}", other)).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(shared->selected.load(), 1u);
  EXPECT_TRUE(get(port, "/", fmt::format("127.0.0.1:{}", other)).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(get(port, "/", "[::1]:80").starts_with("HTTP/1.1 200"));
}

TEST(Server, HostCheckNeedsALoopbackNameWithAnyPort) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  // Brackets are required around the IPv6 address, and a colon must be followed by digits:
  // "localhost:08080" with five passes, "localhost:123456" with six does not. A bare name without
  // a port is accepted.
  const Case cases[] = {
      {"127.0.0.1:8080", true},     {"localhost:8080", true},        {"LocalHost:9000", true},
      {"[::1]:8080", true},         {"localhost", true},             {"127.0.0.1", true},
      {"[::1]", true},              {"localhost:08080", true},       {"localhost.evil:8080", false},
      {"evil.localhost:8080", false}, {"127.0.0.2:8080", false},     {"::1", false},
      {"localhost:", false},        {"localhost:80a", false},        {"localhost:123456", false},
      {"[::1]x:80", false},         {"", false},                     {"localhost :80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
}

// A client that connects and never sends a request.
int idle_connection(std::uint16_t port) {
  // The caller owns the returned descriptor and must close it; until then the connection stays
  // open.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(Server, AnIdleConnectionHoldsThePageForTheIdleBoundAtMost) {
  auto server = Server::spawn(0, HttpShared::create(true));
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  const int idle = idle_connection(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the page thread is now waiting on it
  // The clock starts after the pause, so the measured time covers only the second client's whole
  // exchange, including any wait for the idle one.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(get(port, "/hud.json", fmt::format("localhost:{}", port)).starts_with("HTTP/1.1 200"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(3500));  // the library's own default kept it 5 s
  ::close(idle);
}

TEST(Server, ClosingDoesNotWaitForAClientThatKeepsItsConnectionOpen) {
  auto server = Server::spawn(0, HttpShared::create(true));
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  // This client stays connected through the shutdown and the second spawn, and is closed only at
  // the end of the test.
  const int idle = idle_connection(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  server->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The port is free again at once.
  auto again = Server::spawn(port, HttpShared::create(true));
  EXPECT_TRUE(again) << (again ? "" : again.error());
  ::close(idle);
}

TEST(Server, ABusyPortGivesTheOperatingSystemsText) {
  auto shared = HttpShared::create(true);
  auto first = Server::spawn(0, shared);
  ASSERT_TRUE(first);
  // The first server is still alive in its variable, so its port is taken when the second one asks
  // for it.
  auto second = Server::spawn((*first)->port(), shared);
  ASSERT_FALSE(second);
  // 98 is the Linux number for this error, so the expected text holds on that platform.
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
}

TEST(Server, StopsAtOnceEvenRightAfterStarting) {
  // Each server is destroyed at the end of its round, with no request or pause in between. Twenty
  // rounds give a clash between starting and stopping more chances to show, most likely as a test
  // that hangs.
  for (int i = 0; i < 20; ++i) {
    auto server = Server::spawn(0, HttpShared::create(true));
    ASSERT_TRUE(server);
  }
}

}  // namespace
}  // namespace korvex_viewer::http
