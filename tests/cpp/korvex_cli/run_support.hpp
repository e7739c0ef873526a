// Shared by the command-line tests: writers that keep or refuse what they
// are given, a clock whose sleeps take no time, running a coroutine to its
// end, and a stand-in platform server on loopback.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "korvex_cli/auth/clock.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli_test {

class StringWriter : public korvex_cli::Writer {
 public:
  tl::expected<void, korvex_cli::Error> write_all(std::string_view bytes) override {
    if (fail) return tl::unexpected(korvex_cli::Error("Broken pipe (os error 32)"));
    text += bytes;
    pieces.emplace_back(bytes);
    return {};
  }
  tl::expected<void, korvex_cli::Error> flush() override {
    ++flushes;
    return {};
  }
  std::string text;
  std::vector<std::string> pieces;
  int flushes = 0;
  bool fail = false;
};

class FakeClock : public korvex_cli::auth::Clock {
 public:
  time_point now() const override { return now_; }
  asio::awaitable<void> sleep(duration d) const override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    now_ += d;
    co_return;
  }
  mutable std::vector<long long> sleeps;  // seconds

 private:
  mutable time_point now_{std::chrono::hours(1000)};
};

template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

// A stand-in platform on 127.0.0.1 with a free port, stopped in every outcome.
class StandIn {
 public:
  StandIn() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~StandIn() {
    server.stop();
    thread_.join();
  }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvex_cli_test
