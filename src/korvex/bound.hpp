// A listening socket bound when it is made, so bind failures surface at
// construction with the operating system's text and the real port is known at
// once; the server that serves on it takes the descriptor over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "korvex/address.hpp"
#include "korvex/error.hpp"

namespace korvex::bound {

// Before a Unix bind: removes the file at `path` only when it is a socket
// that nothing answers on. A missing path, a regular file, a directory or a
// link is left alone (the bind reports the conflict). Fails with Server when
// a server answers there, the stale socket cannot be removed, or the probe
// cannot tell.
tl::expected<void, error::Error> remove_stale_socket(const std::string& path);

// The identity of the socket file a Unix bind made.
struct SocketFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Where a listener listens, kept apart from its socket so that it can be
// reported after a server has taken the socket over: the IP address and
// port, or the Unix socket path, and the interface a TCP listener is held to,
// by index. The interface is named when the address is reported, by the
// name it has then: a renamed interface is reported by its new name, and one
// whose name reads as an index (all digits) by its index.
class ListenAddress {
 public:
  // TCP: the bound IP address (no brackets; with the zone of the interface
  // the listener is held to, but for ::1) and the actual port; Unix: the path.
  address::BindAddress reported() const;

 private:
  friend class BoundListener;
  struct Tcp {
    std::string ip;  // no brackets, no zone
    std::uint16_t port = 0;
    unsigned interface = 0;  // 0: held to none
  };
  explicit ListenAddress(std::variant<Tcp, std::string> value) : value_(std::move(value)) {}
  std::variant<Tcp, std::string> value_;
};

class BoundListener {
 public:
  // TCP: the host is resolved and the first address that binds is used; an
  // IPv6 literal with a zone listens through the interface the zone names
  // alone, and one naming none is refused as a client refuses it ("no network
  // interface is named eth9"), as is an address the interface does not have.
  // What no connection could reach (a link-local address without a zone) and
  // a host that does not resolve are refused naming the address.
  // Unix: a stale socket file is removed first; the path stays with the
  // listener. The socket is listening and close-on-exec when this returns.
  // Failures are Server with the operating system's text.
  static tl::expected<BoundListener, error::Error> bind(const address::BindAddress& address);

  BoundListener(BoundListener&& o) noexcept;
  BoundListener& operator=(BoundListener&& o) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  // Closes the socket; a Unix socket file stays for the serving code to remove.
  ~BoundListener();

  // TCP: the bound IP address (no brackets; with the zone of the interface
  // the listener is held to, but for ::1) and the actual port; Unix: the path.
  tl::expected<address::BindAddress, error::Error> local_addr() const;
  // The same, to be reported later.
  tl::expected<ListenAddress, error::Error> listen_address() const;

  bool is_unix() const { return unix_path_.has_value(); }
  const std::optional<std::string>& unix_path() const { return unix_path_; }

  int fd() const { return fd_; }
  // Hands the descriptor to a server; the listener no longer closes it.
  int release_fd();

  // Removes the Unix socket file this listener bound, once, and only while
  // the path still names that very socket (same device and inode): a file
  // or socket that replaced it is left alone. Nothing for TCP.
  void remove_socket_file();

 private:
  BoundListener(int fd, std::optional<std::string> unix_path, std::optional<SocketFile> socket_file)
      : fd_(fd), unix_path_(std::move(unix_path)), socket_file_(socket_file) {}
  int fd_ = -1;
  std::optional<std::string> unix_path_;
  std::optional<SocketFile> socket_file_;
};

}  // namespace korvex::bound
