// The page server: bound to 127.0.0.1 only, one thread "korvex-viewer-http"
// answering one request at a time from the shared state. Requests must name
// the address they were sent to in their Host header (127.0.0.1 or
// localhost with the bound port), so a web page of another origin cannot
// reach the viewer through a rebound DNS name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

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

  // Unblocks the request loop and waits for the page thread, which ends
  // within the request it is answering.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t port() const { return port_; }

 private:
  Server(std::shared_ptr<httplib::Server> server, std::uint16_t port);

  std::shared_ptr<httplib::Server> server_;
  std::uint16_t port_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Whether a Host header value names this server: "127.0.0.1:{port}" or
// "localhost:{port}" (the name in any case).
bool host_allowed(std::string_view host, std::uint16_t port);

}  // namespace korvex_viewer::http
