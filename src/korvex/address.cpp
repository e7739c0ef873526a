/*
 * Turns address text into connect and bind values and back, and decides whether a bind address
 * stays on this machine. Both parse functions leave the grammar to the korvex_grpc helpers and
 * pass a refusal through error::from_transport, so callers see one error type. Nothing here keeps
 * state between calls; is_local_only judges the host text without resolving names, and asks the
 * system only about a zone's interface.
 */
#include "korvex/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>


namespace korvex::address {

namespace ta = korvex_grpc::helpers::address;

tl::expected<ConnectAddress, error::Error> ConnectAddress::parse(std::string_view text) {
  auto target = ta::parse_env_connect_target(text);
  if (!target) return tl::unexpected(error::from_transport(std::move(target).error()));
  if (target->unix_path) return ConnectAddress(Unix{std::move(*target->unix_path)});
  return ConnectAddress(Tcp{std::move(target->display)});
}

std::string to_string(const ConnectAddress& a) {
  if (const auto* u = std::get_if<ConnectAddress::Unix>(&a.value())) return "unix://" + u->path;
  return std::get<ConnectAddress::Tcp>(a.value()).text;
}

tl::expected<BindAddress, error::Error> BindAddress::parse(std::string_view text) {
  auto target = ta::parse_bind_target(text);
  if (!target) return tl::unexpected(error::from_transport(std::move(target).error()));
  return from_target(std::move(*target));
}

BindAddress BindAddress::from_target(ta::BindTarget target) {
  if (auto* u = std::get_if<ta::UnixBind>(&target)) return BindAddress{Unix{std::move(u->path)}};
  auto& t = std::get<ta::TcpBind>(target);
  return BindAddress{Tcp{std::move(t.host), t.port}};
}

std::string to_string(const BindAddress& a) {
  if (const auto* u = std::get_if<BindAddress::Unix>(&a.value)) return "unix://" + u->path;
  const auto& t = std::get<BindAddress::Tcp>(a.value);
  // A colon in the host marks an IPv6 literal, whose own colons would run into the port: host ::1
  // with port 7000 gives [::1]:7000, and a host already in brackets is not wrapped twice.
  if (t.host.find(':') != std::string::npos && !t.host.starts_with('[')) return fmt::format("[{}]:{}", t.host, t.port);
  return fmt::format("{}:{}", t.host, t.port);
}

std::string shown_address(std::string_view address) { return ta::shown_address(address); }

namespace {

// Whether `zone` names a loopback interface of this machine.
bool is_loopback_interface(std::string_view zone) {
  const auto index = ta::zone_interface(zone);
  char name[IF_NAMESIZE] = {};
  if (!index || ::if_indextoname(*index, name) == nullptr) return false;
  ifreq request{};
  // SIOCGIFFLAGS finds the interface by name, hence the index-to-name step above; the socket is
  // only a handle for the request.
  std::memcpy(request.ifr_name, name, sizeof name);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool asked = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  ::close(fd);
  return asked && (request.ifr_flags & IFF_LOOPBACK) != 0;
}

}  // namespace

bool is_local_only(const BindAddress& a) {
  const auto* tcp = std::get_if<BindAddress::Tcp>(&a.value);
  if (!tcp) return true;
  std::string host = tcp->host;
  // The checks below read the host as a C string, which a NUL would end.
  if (host.find('\0') != std::string::npos) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone says on which link: ::1 is loopback on any, fe80::1 on none. Any
  // other address held to a loopback interface ("::%lo") is reached through
  // that interface alone, from this machine alone.
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    in6_addr zoned{};
    if (inet_pton(AF_INET6, host.substr(0, percent).c_str(), &zoned) != 1) return false;
    // A link-local address skips this even on a loopback interface and ends as false once its zone
    // is cut; ::1%eth0 falls through too, but still passes the loopback test below.
    if (!IN6_IS_ADDR_LINKLOCAL(&zoned) && is_loopback_interface(std::string_view(host).substr(percent + 1))) {
      return true;
    }
    host.resize(percent);
  }
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace korvex::address
