// The endpoint layer's addresses: where a client connects (TCP text or a Unix
// socket path, travelling as its display text) and where a server binds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "korvex/error.hpp"
#include "korvex_grpc/helpers/address.hpp"

namespace korvex::address {

class ConnectAddress {
 public:
  struct Tcp {
    std::string text;  // "tcp://host:port", or an "http://" address unchanged
    bool operator==(const Tcp&) const = default;
  };
  struct Unix {
    std::string path;  // absolute
    bool operator==(const Unix&) const = default;
  };

  // The environment client's grammar; a refusal is the endpoint Address error.
  static tl::expected<ConnectAddress, error::Error> parse(std::string_view text);

  const std::variant<Tcp, Unix>& value() const { return value_; }
  bool is_unix() const { return std::holds_alternative<Unix>(value_); }

  bool operator==(const ConnectAddress&) const = default;

 private:
  explicit ConnectAddress(std::variant<Tcp, Unix> v) : value_(std::move(v)) {}
  std::variant<Tcp, Unix> value_;
};

// The TCP text unchanged, or "unix://" and the path. Parsing it again gives
// the same address.
std::string to_string(const ConnectAddress& a);

struct BindAddress {
  struct Tcp {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Tcp&) const = default;
  };
  struct Unix {
    std::string path;
    bool operator==(const Unix&) const = default;
  };

  std::variant<Tcp, Unix> value;

  // The server bind grammar; a refusal is the endpoint Address error.
  static tl::expected<BindAddress, error::Error> parse(std::string_view text);
  static BindAddress from_target(korvex_grpc::helpers::address::BindTarget target);

  bool operator==(const BindAddress&) const = default;
};

// "127.0.0.1:7000", "[::1]:7000" (an IPv6 host in brackets), "unix:///run/env.sock".
std::string to_string(const BindAddress& a);

// How a text names an address (either kind's display text, a socket path
// or one as the caller wrote it): as written, or in double quotes with escapes
// where it holds a character that would not show as itself, white space, '"'
// or '=' (korvex_base::quoted_if_needed), so that nothing of the caller's
// reaches a terminal raw.
std::string shown_address(std::string_view address);

// Whether only this machine can reach the address: a Unix socket, or a TCP
// host in 127.0.0.0/8, ::1 (with a zone or without; also IPv4-mapped
// loopback), "localhost", or an IPv6 address but a link-local one with a
// zone naming a loopback interface ("::%lo"). Any other host (a wildcard, a
// routable address, a link-local one whatever its zone, a name) is not.
bool is_local_only(const BindAddress& a);

}  // namespace korvex::address
