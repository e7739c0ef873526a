// cpp-httplib with an inline task queue and one request per connection: the
// accepting thread answers each request itself, so the page thread is the
// only thread and requests are served strictly one at a time. Every wait on
// a client (for its request to start, to arrive, for the answer to leave) is
// bounded by the same idle time, so an idle connection stalls the page for
// that long at most.
#include "korvex_viewer/http/server.hpp"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "korvex_base/log.hpp"
#include "korvex_base/os_error.hpp"
#include "korvex_base/text.hpp"
#include "korvex_viewer/http/request_source.hpp"
#include "korvex_viewer/http/route.hpp"

namespace korvex_viewer::http {

namespace {

constexpr const char* kTarget = "korvex_viewer::http";
constexpr const char* kHost = "127.0.0.1";
// A client that connects and then says nothing (or reads nothing) holds the
// one thread this long at most.
constexpr time_t kIdleSeconds = 2;
// How long closing waits for the page thread before leaving it to end alone.
constexpr std::chrono::milliseconds kCloseGrace{50};

class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// A header named twice is no answer to where the request comes from.
bool from_own_page_request(const httplib::Request& req) {
  const std::string host = req.get_header_value("Host");
  std::string values[3];
  std::optional<std::string_view> present[3];
  const char* names[3] = {"Sec-Fetch-Site", "Origin", "Referer"};
  for (int i = 0; i < 3; ++i) {
    const std::size_t count = req.get_header_value_count(names[i]);
    if (count > 1) return false;
    if (count == 1) {
      values[i] = req.get_header_value(names[i]);
      present[i] = values[i];
    }
  }
  return from_own_page({host, present[0], present[1], present[2]});
}

}  // namespace

bool host_allowed(std::string_view host) {
  std::string_view name = host;
  // A port, when present, is digits after the last colon past the name ("[::1]" has colons of its own).
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  return name == kHost || name == "[::1]" || korvex_base::ascii_iequal(name, "localhost");
}

struct Server::Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Server::Server(std::shared_ptr<httplib::Server> server, std::uint16_t port)
    : server_(std::move(server)), port_(port), finished_(std::make_shared<Finished>()) {}

tl::expected<std::unique_ptr<Server>, std::string> Server::spawn(std::uint16_t port,
                                                                 std::shared_ptr<HttpShared> shared) {
  auto server = std::make_shared<httplib::Server>();
  server->new_task_queue = [] { return new InlineQueue(); };
  server->set_keep_alive_max_count(1);
  // The library waits this long for a connection's first request before it
  // reads, on top of the read timeout; its default is 5 s.
  server->set_keep_alive_timeout(kIdleSeconds);
  server->set_read_timeout(kIdleSeconds, 0);
  server->set_write_timeout(kIdleSeconds, 0);
  // The library's default also sets SO_REUSEPORT, which lets a second
  // listener share a port that is in use (the kernel then splits the
  // requests between them); only the restart-after-TIME_WAIT option stays.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(kHost);
  } else if (!server->bind_to_port(kHost, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int err = errno;
    if (err != 0) return tl::unexpected(korvex_base::os_error_text(err));
    return tl::unexpected(fmt::format("cannot listen on {}:{}", kHost, port));
  }
  const auto bound_port = static_cast<std::uint16_t>(bound);

  // Everything is answered here, before httplib's own routing and whatever
  // the method; the Host check comes first, then, for the routes that act,
  // the check that the request comes from the viewer's own page.
  server->set_pre_routing_handler([shared](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count("Host") != 1 || !host_allowed(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content("forbidden host", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (changes_state(req.target) && !from_own_page_request(req)) {
      res.status = 403;
      res.set_content("cross-site request refused", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    Response answer = route(req.target, *shared);
    res.status = answer.status;
    res.set_content(std::move(answer.body), answer.content_type.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });

  std::unique_ptr<Server> handle(new Server(server, bound_port));
  try {
    handle->thread_ended_ = korvex_base::ProcessThreads::start("korvex-viewer-http", [server, shared, bound_port,
                                                                                    finished = handle->finished_] {
      KVX_INFO(kTarget, "viewer: serving on http://localhost:{}", bound_port);
      server->listen_after_bind();
      std::lock_guard lock(finished->mu);
      finished->done = true;
      finished->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(fmt::format("spawn korvex-viewer http thread: {}", e.what()));
  }
  return handle;
}

Server::~Server() {
  if (!thread_ended_.valid()) return;
  // stop() only reaches a loop that is already listening (and must be called
  // once): wait until the page thread gets there, or has ended.
  std::unique_lock lock(finished_->mu);
  while (!finished_->done) {
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    finished_->cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // The thread may be answering a client that holds its connection open; it
  // owns references to the server and the shared state, so it can finish that
  // on its own, left to ProcessThreads.
  if (finished_->cv.wait_for(lock, kCloseGrace, [&] { return finished_->done; })) {
    lock.unlock();
    thread_ended_.wait();
  }
}

}  // namespace korvex_viewer::http
