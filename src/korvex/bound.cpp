#include "korvex/bound.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/os_error.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/helpers/address.hpp"

namespace korvex::bound {

namespace {

constexpr int kBacklog = 1024;

using korvex_base::os_error_text;

// A socket path as the texts name it: as written unless it holds a
// character that would not show as itself or white space.
std::string shown(const std::string& path) { return address::shown_address(path); }

tl::unexpected<error::Error> server_error(std::string text) { return tl::unexpected(error::Error::server(std::move(text))); }

// Closes a descriptor on every path out of a scope unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The address of a Unix socket path, or ENAMETOOLONG.
bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

tl::expected<void, error::Error> remove_stale_socket(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return {};  // nothing there, or nothing we may look at
  if (!S_ISSOCK(before.st_mode)) return {};              // never ours to delete

  auto cannot_verify = [&](int err) {
    return server_error(fmt::format("cannot verify whether socket {} is stale: {}", shown(path), os_error_text(err)));
  };
  sockaddr_un addr;
  socklen_t len;
  if (!unix_address(path, addr, len)) return cannot_verify(ENAMETOOLONG);
  // Non-blocking, so a live server with a full backlog answers EAGAIN (not
  // stale) instead of leaving us waiting.
  FdGuard probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (probe.fd < 0) return cannot_verify(errno);
  int rc;
  do {
    rc = ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    return server_error(fmt::format("address already in use: a server is already listening on {}", shown(path)));
  }
  const int err = errno;
  if (err == ENOENT) return {};
  if (err != ECONNREFUSED) return cannot_verify(err);

  // Only the socket we probed goes: if the path was replaced meanwhile, the
  // newcomer is left alone.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return {};
  if (!S_ISSOCK(now.st_mode) || !same_file(before, now)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return server_error(fmt::format("failed to remove stale socket {}: {}", shown(path), os_error_text(errno)));
  }
  return {};
}

namespace {

struct UnixBound {
  int fd;
  SocketFile file;
};

tl::expected<UnixBound, error::Error> bind_unix(const std::string& path) {
  if (auto stale = remove_stale_socket(path); !stale) return tl::unexpected(std::move(stale).error());
  sockaddr_un addr;
  socklen_t len;
  if (!unix_address(path, addr, len)) return server_error(std::string(korvex_grpc::helpers::address::kUnixPathTooLong));
  FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return server_error(os_error_text(errno));
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return server_error(os_error_text(errno));
  if (::listen(fd.fd, kBacklog) != 0) return server_error(os_error_text(errno));
  // The file this bind made: removal later takes this one and no other.
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0) return server_error(os_error_text(errno));
  return UnixBound{fd.release(), SocketFile{made.st_dev, made.st_ino}};
}

// `device`: the interface the listener is held to (SO_BINDTODEVICE), so that
// it takes connections arriving through that interface alone.
tl::expected<int, error::Error> listen_on(const sockaddr* addr, socklen_t len, const char* device = nullptr,
                                          const std::string& shown_target = {}) {
  FdGuard fd{::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return server_error(os_error_text(errno));
  if (device != nullptr &&
      ::setsockopt(fd.fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device))) != 0) {
    // Kernels before 5.7 let only a process with CAP_NET_RAW do this. A
    // listener on every interface is wider than the zone asked for: refused.
    return server_error(fmt::format("cannot listen on {} (the listener cannot be held to network interface {}: {})",
                                    shown_target, korvex_base::quoted_if_needed(device), os_error_text(errno)));
  }
  int one = 1;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.fd, addr, len) != 0 || ::listen(fd.fd, kBacklog) != 0) return server_error(os_error_text(errno));
  return fd.release();
}

// Whether `ip` is one of the addresses of the interface `name` (an
// IPv4-mapped one, its IPv4 address). Without the list of addresses nothing
// is refused; the bind is left to say what it finds.
bool interface_holds(const char* name, const in6_addr& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&ip);
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || std::strcmp(a->ifa_name, name) != 0) continue;
    if (mapped && a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (std::memcmp(&in->sin_addr, ip.s6_addr + 12, 4) == 0) return true;
    } else if (!mapped && a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_ARE_ADDR_EQUAL(&in6->sin6_addr, &ip)) return true;
    }
  }
  return false;
}

// A host with a zone ("fe80::1%eth0", "::%lo", "fd00::1%2") is bound on the
// interface the zone names, and on no other. The zone is resolved whole: a
// zone naming no interface, by name or by index, is refused in the clients'
// words, and so is one holding a byte no name or index holds ("1\0": the
// system's resolver would read it up to the NUL and, for an address that
// needs no zone, drop it, listening on every interface). Only an IPv6 literal
// takes a zone. The kernel keeps the scope id of a link-local address as the
// interface the socket is held to, but ignores that of any other address:
// such a listener is held to the interface explicitly, and an address that
// interface does not have (which no connection could ever reach there) is
// refused.
tl::expected<int, error::Error> bind_zoned(const std::string& host, std::size_t percent, std::uint16_t port,
                                           const std::string& shown_target) {
  auto index = korvex_grpc::helpers::address::zone_interface(std::string_view(host).substr(percent + 1));
  if (!index) return server_error(std::move(index).error());
  const std::string literal = host.substr(0, percent);
  sockaddr_in6 addr{};
  if (literal.find('\0') != std::string::npos || ::inet_pton(AF_INET6, literal.c_str(), &addr.sin6_addr) != 1) {
    return server_error(fmt::format("cannot listen on {} (only an IPv6 address takes a zone)", shown_target));
  }
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  const auto* as_sockaddr = reinterpret_cast<const sockaddr*>(&addr);
  if (IN6_IS_ADDR_LINKLOCAL(&addr.sin6_addr)) {
    addr.sin6_scope_id = *index;
    return listen_on(as_sockaddr, sizeof addr);
  }
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(*index, name) == nullptr) {
    return server_error(fmt::format("no network interface has index {}", *index));
  }
  if (!IN6_IS_ADDR_UNSPECIFIED(&addr.sin6_addr)) {
    if (!interface_holds(name, addr.sin6_addr)) {
      return server_error(fmt::format("cannot listen on {} ({} is not an address of network interface {})",
                                      shown_target, literal, korvex_base::quoted_if_needed(name)));
    }
    // ::1 reaches a socket through the loopback interface alone (the kernel
    // drops a packet for it arriving through any other), so the address
    // itself keeps the listener there.
    if (IN6_IS_ADDR_LOOPBACK(&addr.sin6_addr)) return listen_on(as_sockaddr, sizeof addr);
  }
  return listen_on(as_sockaddr, sizeof addr, name, shown_target);
}

tl::expected<int, error::Error> bind_tcp(const address::BindAddress& target) {
  const auto& tcp = std::get<address::BindAddress::Tcp>(target.value);
  const std::uint16_t port = tcp.port;
  // Named as address() names what it binds.
  const std::string shown_target = address::shown_address("tcp://" + address::to_string(target));
  // A bracketed IPv6 literal is resolved without its brackets.
  std::string host = tcp.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Every host with a zone is bound here or refused; none reaches the
  // resolver, nor does a host holding a NUL, which it would end there.
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    return bind_zoned(host, percent, port, shown_target);
  }
  if (host.find('\0') != std::string::npos) {
    return server_error(fmt::format("cannot listen on {} (a host cannot contain a NUL byte)", shown_target));
  }
  // The kernel refuses a link-local address without an interface to hold it
  // to ("invalid argument"): refused as the clients refuse it.
  if (in6_addr literal{}; ::inet_pton(AF_INET6, host.c_str(), &literal) == 1 && IN6_IS_ADDR_LINKLOCAL(&literal)) {
    return server_error(
        fmt::format("cannot listen on {} (a link-local address needs a zone naming its interface)", shown_target));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(gai));
    return server_error(fmt::format("failed to lookup address information: {} ({})", why, shown_target));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    FdGuard fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)};
    if (fd.fd < 0) {
      last_error = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.fd, kBacklog) != 0) {
      last_error = errno;
      continue;
    }
    return fd.release();
  }
  return server_error(os_error_text(last_error));
}

}  // namespace

tl::expected<BoundListener, error::Error> BoundListener::bind(const address::BindAddress& address) {
  if (const auto* u = std::get_if<address::BindAddress::Unix>(&address.value)) {
    auto bound = bind_unix(u->path);
    if (!bound) return tl::unexpected(std::move(bound).error());
    return BoundListener(bound->fd, u->path, bound->file);
  }
  auto fd = bind_tcp(address);
  if (!fd) return tl::unexpected(std::move(fd).error());
  return BoundListener(*fd, std::nullopt, std::nullopt);
}

BoundListener::BoundListener(BoundListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), unix_path_(std::move(o.unix_path_)), socket_file_(std::exchange(o.socket_file_, std::nullopt)) {}

BoundListener& BoundListener::operator=(BoundListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    unix_path_ = std::move(o.unix_path_);
    socket_file_ = std::exchange(o.socket_file_, std::nullopt);
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

int BoundListener::release_fd() { return std::exchange(fd_, -1); }

void BoundListener::remove_socket_file() {
  if (!unix_path_ || !socket_file_) return;
  const SocketFile mine = *std::exchange(socket_file_, std::nullopt);
  struct stat now {};
  if (::lstat(unix_path_->c_str(), &now) != 0) return;
  // Whatever replaced our socket (a user's file, another server's socket)
  // is not ours to delete.
  if (!S_ISSOCK(now.st_mode) || now.st_dev != mine.device || now.st_ino != mine.inode) return;
  (void)::unlink(unix_path_->c_str());
}

tl::expected<ListenAddress, error::Error> BoundListener::listen_address() const {
  if (unix_path_) return ListenAddress(*unix_path_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return server_error(os_error_text(errno));
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return ListenAddress(ListenAddress::Tcp{text, ntohs(in->sin_port), 0});
  }
  if (ss.ss_family != AF_INET6) return server_error(os_error_text(EAFNOSUPPORT));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  // A link-local address keeps its zone as the scope id; any other zoned
  // one is held to its interface by the socket. Either way the address
  // reported names the interface: a client needs it to reach a link-local
  // one, and whoever reads it learns that it listens there alone.
  unsigned interface = in6->sin6_scope_id;
  if (interface == 0) {
    char device[IF_NAMESIZE + 1] = {};
    socklen_t device_len = IF_NAMESIZE;
    if (::getsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, device, &device_len) == 0 && device[0] != '\0') {
      interface = ::if_nametoindex(device);
    }
  }
  return ListenAddress(ListenAddress::Tcp{text, ntohs(in6->sin6_port), interface});
}

address::BindAddress ListenAddress::reported() const {
  if (const auto* path = std::get_if<std::string>(&value_)) {
    return address::BindAddress{address::BindAddress::Unix{*path}};
  }
  const auto& tcp = std::get<Tcp>(value_);
  if (tcp.interface == 0) return address::BindAddress{address::BindAddress::Tcp{tcp.ip, tcp.port}};
  // Named as a client reads the zone back, so that the address reaches this
  // very interface: by its index where its name would read as another.
  const auto zone = korvex_grpc::helpers::address::interface_zone(tcp.interface);
  return address::BindAddress{
      address::BindAddress::Tcp{fmt::format("{}%{}", tcp.ip, zone ? *zone : std::to_string(tcp.interface)), tcp.port}};
}

tl::expected<address::BindAddress, error::Error> BoundListener::local_addr() const {
  auto where = listen_address();
  if (!where) return tl::unexpected(std::move(where).error());
  return where->reported();
}

}  // namespace korvex::bound
