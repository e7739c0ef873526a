// The page server: bound to 127.0.0.1 only, one thread "korvex-viewer-http"
// answering one request at a time from the shared state. Requests must name
// a loopback host in their Host header (localhost, 127.0.0.1 or [::1], any
// port, so the page also works behind an SSH port forward), so a web page of
// another origin cannot reach the viewer through a rebound DNS name; and the
// routes that act ("/skip", "/select") answer only a request from the
// viewer's own page (request_source.hpp), 403 "cross-site request refused"
// otherwise, so another page cannot end the user's episodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_base/process_threads.hpp"
#include "korvex_viewer/http_shared.hpp"

namespace httplib {
class Server;
}

namespace korvex_viewer::http {

class Server {
 public:
  // Binds (port 0: a free port) and starts the page thread; the error text is
  // the operating system's when binding fails.
  static tl::expected<std::unique_ptr<Server>, std::string> spawn(std::uint16_t port,
                                                                  std::shared_ptr<HttpShared> shared);

  // Stops accepting at once (the port is free again when this returns) and
  // waits a moment for the page thread. A client that keeps its connection
  // open does not hold this up: the thread then ends on its own once that
  // connection's idle bound runs out, keeping what it uses alive until then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t port() const { return port_; }

 private:
  Server(std::shared_ptr<httplib::Server> server, std::uint16_t port);

  std::shared_ptr<httplib::Server> server_;
  std::uint16_t port_;
  struct Finished;
  std::shared_ptr<Finished> finished_;
  // The page thread is a ProcessThreads thread: a quick close leaves it to
  // finish a held connection after this object has gone.
  korvex_base::ProcessThreads::Ended thread_ended_;
};

// Whether a Host header value names this machine's loopback interface:
// "localhost" (in any case), "127.0.0.1" or "[::1]", with or without a port.
bool host_allowed(std::string_view host);

}  // namespace korvex_viewer::http
