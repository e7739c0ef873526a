/*
 * Turns address text into checked bind and connect targets, and a connect target into the string a
 * gRPC channel is given. The parsers trim their input, branch on the scheme and pass the rest to
 * shared helpers for paths, ports and host:port text; what they refuse comes back as an
 * InvalidAddress transport error. A parsed connect target can go through through_interface, which
 * may replace its endpoint, before grpc_channel_target escapes it into its final form. Nothing is
 * cached between calls, so results follow the working directory and network interfaces of the
 * moment.
 */
#include "korvex_grpc/helpers/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "korvex_base/os_error.hpp"
#include "korvex_base/text.hpp"

namespace korvex_grpc::helpers::address {

namespace {

constexpr std::string_view kUnix = "unix://";
constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
// The host for binds that name none, so that a bare port does not listen on every interface.
constexpr std::string_view kLoopback = "127.0.0.1";

error::Error invalid(std::string text) { return error::TransportError::invalid_address(std::move(text)); }

// The unexpected wrapper converts to a Result of whichever value type the caller returns.
tl::unexpected<error::Error> refuse(std::string text) { return tl::unexpected(invalid(std::move(text))); }

Result<std::string> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // getcwd ends the path with a NUL inside the larger buffer; the string is cut there so that
      // no padding gets into joined paths.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means only that the buffer was too short, so it is doubled (256, 512, ...) and the
    // call repeated; other errors end the loop.
    if (errno != ERANGE) return refuse("failed to read cwd: " + korvex_base::os_error_text(errno));
    buf.resize(buf.size() * 2);
  }
}

// gRPC percent-decodes the target it is given. Every byte but letters, digits,
// "-._~" and those in `plain` is escaped, so that what gRPC decodes is the
// text itself and no byte of it reads as URI syntax ('?', '#', '%').
std::string percent_encoded(std::string_view text, std::string_view plain) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Goes through unsigned char because a plain char may be negative for bytes above 127, which
    // would not format as two hex digits.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved || plain.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

Result<BindTarget> parse_bind_host_port(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    auto port = parse_port(s, "port");
    if (!port) return tl::unexpected(port.error());
    return TcpBind{std::string(kLoopback), *port};
  }
  std::string_view host = s.substr(0, colon);
  auto port = parse_port(s.substr(colon + 1), "tcp port");
  if (!port) return tl::unexpected(port.error());
  if (host.empty() || host == "localhost") host = kLoopback;
  return TcpBind{std::string(host), *port};
}

}  // namespace

// The 16-bit parse sets the upper limit of 65535; `what` only names the field in the error text.
Result<std::uint16_t> parse_port(std::string_view text, std::string_view what) {
  auto port = korvex_base::parse_int<std::uint16_t>(text);
  if (!port) {
    return refuse(
        fmt::format("invalid {} {}: {}", what, korvex_base::single_quoted(text), korvex_base::to_string(port.error())));
  }
  return *port;
}

// Makes the path absolute at the time of the call, so a later change of directory does not move
// the socket. It only joins text: with "/srv" as working directory, "a/../b" gives "/srv/a/../b",
// with dots and links left unresolved.
Result<std::string> normalize_unix_path(std::string_view path) {
  if (path.empty()) return refuse("unix socket path cannot be empty");
  // The socket layer would end the path at the NUL and bind or reach another one.
  if (path.find('\0') != std::string_view::npos) return refuse("unix socket path cannot contain a NUL byte");
  std::string joined;
  if (path.front() != '/') {
    auto cwd = current_dir();
    if (!cwd) return cwd;
    joined = std::move(*cwd);
    // The root directory already ends in a slash; a second one would give "//name".
    if (joined.empty() || joined.back() != '/') joined += '/';
  }
  joined += path;
  // gRPC's Unix resolver reads a comma as the end of one socket address and
  // the start of another, after undoing any escape: no client could reach the
  // socket, so no server binds it either.
  if (joined.find(',') != std::string::npos) return refuse("unix socket path cannot contain a comma");
  return joined;
}

Result<void> reject_nontcp_scheme(std::string_view text) {
  if (text.starts_with(kHttps)) return refuse("https:// is reserved for control-plane URLs, not session links");
  auto sep = text.find("://");
  if (sep != std::string_view::npos) {
    return refuse(fmt::format("unsupported address scheme {}", korvex_base::single_quoted(text.substr(0, sep))));
  }
  return {};
}

// Unlike a bind address, a connect address needs both host and port. For "[::1]" the last colon
// lies inside the brackets, so "1]" is tried as the port and the error is about the port, not a
// missing one.
Result<void> validate_tcp_authority(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return refuse(fmt::format("missing port in tcp session endpoint {}", korvex_base::single_quoted(text)));
  }
  if (colon == 0) {
    return refuse(fmt::format("missing host in tcp session endpoint {}", korvex_base::single_quoted(text)));
  }
  auto port = parse_port(text.substr(colon + 1), "tcp port");
  if (!port) return tl::unexpected(port.error());
  return {};
}

Result<BindTarget> parse_bind_target(std::string_view text) {
  std::string_view t = korvex_base::trim(text);
  if (t.empty()) return refuse("empty address");
  if (t.starts_with(kUnix)) {
    auto path = normalize_unix_path(t.substr(kUnix.size()));
    if (!path) return tl::unexpected(path.error());
    return UnixBind{std::move(*path)};
  }
  auto sep = t.find("://");
  if (sep != std::string_view::npos) {
    if (!t.starts_with(kTcp)) {
      return refuse(fmt::format("unsupported address scheme {}", korvex_base::single_quoted(t.substr(0, sep))));
    }
    t.remove_prefix(kTcp.size());
    if (t.empty()) return refuse("empty tcp address");
  }
  return parse_bind_host_port(t);
}

Result<EnvConnectTarget> parse_env_connect_target(std::string_view text) {
  std::string_view t = korvex_base::trim(text);
  if (t.empty()) return refuse("empty address");
  if (t.starts_with(kUnix)) {
    auto path = normalize_unix_path(t.substr(kUnix.size()));
    if (!path) return tl::unexpected(path.error());
    // Braced initializers run left to right, so the text is formatted from the path before the
    // path is moved away.
    return EnvConnectTarget{std::string(kUnixEndpointPlaceholder), fmt::format("unix://{}", *path), std::move(*path)};
  }
  if (t.starts_with(kTcp)) {
    std::string_view a = t.substr(kTcp.size());
    if (auto ok = validate_tcp_authority(a); !ok) return tl::unexpected(ok.error());
    return EnvConnectTarget{fmt::format("http://{}", a), fmt::format("tcp://{}", a), std::nullopt};
  }
  if (t.starts_with(kHttp)) {
    if (auto ok = validate_tcp_authority(t.substr(kHttp.size())); !ok) return tl::unexpected(ok.error());
    return EnvConnectTarget{std::string(t), std::string(t), std::nullopt};
  }
  if (auto ok = reject_nontcp_scheme(t); !ok) return tl::unexpected(ok.error());
  if (auto ok = validate_tcp_authority(t); !ok) return tl::unexpected(ok.error());
  return EnvConnectTarget{fmt::format("http://{}", t), fmt::format("tcp://{}", t), std::nullopt};
}

Result<std::string> normalize_tcp_session_address(std::string_view text) {
  std::string_view t = korvex_base::trim(text);
  if (t.empty()) return refuse("empty address");
  if (t.starts_with(kUnix)) return refuse("unix sockets are not supported by korvex-grpc; use tcp://host:port instead");
  if (t.starts_with(kTcp)) {
    t.remove_prefix(kTcp.size());
  } else if (t.starts_with(kHttp)) {
    t.remove_prefix(kHttp.size());
  } else if (auto ok = reject_nontcp_scheme(t); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = validate_tcp_authority(t); !ok) return tl::unexpected(ok.error());
  return fmt::format("tcp://{}", t);
}

std::string shown_address(std::string_view address) { return korvex_base::quoted_if_needed(address); }

// Resolves an IPv6 zone, given as an interface index or name, to an index that existed at the time
// of the call. All-digit text is tried as an index first, and one that parses but matches no
// interface is refused without a lookup by name.
tl::expected<std::uint32_t, std::string> zone_interface(std::string_view zone) {
  const bool digits =
      !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    // Digits too large for 32 bits, such as "4294967296", fall through to the name lookup, since
    // an interface may bear such a name.
    if (auto index = korvex_base::parse_int<std::uint32_t>(zone)) {
      char name[IF_NAMESIZE];
      if (*index != 0 && ::if_indextoname(*index, name) != nullptr) return *index;
      return tl::unexpected(fmt::format("no network interface has index {}", zone));
    }
  }
  // A NUL would end the name early and look up another one. The kernel's
  // lookup reads "lo:junk" as the alias junk of lo, and names longer than an
  // interface name holds may be cut: the interface found must bear the zone
  // as its whole name.
  if (!zone.empty() && zone.size() < IF_NAMESIZE && zone.find('\0') == std::string_view::npos) {
    if (const unsigned index = ::if_nametoindex(std::string(zone).c_str()); index != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(index, name) != nullptr && zone == name) return index;
    }
  }
  if (digits) return tl::unexpected(fmt::format("no network interface has index {}", zone));
  return tl::unexpected(fmt::format("no network interface is named {}", korvex_base::quoted_if_needed(zone)));
}

// Gives the zone text that zone_interface maps back to this index, preferring the name. If
// interface 3 is named "7", that name would be read as index 7, so "3" is returned instead.
std::optional<std::string> interface_zone(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
  if (auto back = zone_interface(name); back && *back == index) return std::string(name);
  return std::to_string(index);
}

EnvConnectTarget through_interface(const EnvConnectTarget& target) {
  if (target.unix_path) return target;
  std::string_view e = target.endpoint;
  if (!e.starts_with(kHttp)) return target;
  e.remove_prefix(kHttp.size());
  const auto close = e.find(']');
  if (!e.starts_with('[') || close == std::string_view::npos) return target;
  // For "[::%eth0]:50051" the bracket closes at 8, which leaves "::%eth0" inside and ":50051" as
  // the port.
  const std::string_view inside = e.substr(1, close - 1);
  const std::string_view port = e.substr(close + 1);  // ":port"
  const auto percent = inside.find('%');
  if (percent == std::string_view::npos) return target;
  const std::string literal(inside.substr(0, percent));
  const std::string_view zone = inside.substr(percent + 1);
  in6_addr parsed{};
  // Parsing rather than comparing text lets other spellings of `::`, such as "0::0", match too.
  // inet_pton stops at a NUL, hence the check before it.
  if (literal.find('\0') != std::string::npos || ::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1 ||
      !IN6_IS_ADDR_UNSPECIFIED(&parsed)) {
    return target;
  }
  auto index = zone_interface(zone);
  // The address list is keyed by name, so a numeric zone such as "2" has to be turned into its
  // interface's name.
  char name[IF_NAMESIZE] = {};
  if (!index || ::if_indextoname(*index, name) == nullptr) return target;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return target;
  // Frees the list on every return below, including those inside the loop.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::optional<std::string> global, link_local, v4;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, which must be skipped before
    // its family is read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || std::strcmp(a->ifa_name, name) != 0) continue;
    // Loopback: `::` reaches it as it is.
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) return target;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET6) {
      const auto& ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (::inet_ntop(AF_INET6, &ip, text, sizeof text) == nullptr) continue;
      auto& slot = IN6_IS_ADDR_LINKLOCAL(&ip) ? link_local : global;
      // The first address of each kind wins. A link-local one is ambiguous without its interface,
      // so it keeps the zone as the caller wrote it; others need none.
      if (!slot) slot = IN6_IS_ADDR_LINKLOCAL(&ip) ? fmt::format("[{}%{}]", text, zone) : fmt::format("[{}]", text);
    } else if (a->ifa_addr->sa_family == AF_INET && !v4) {
      const auto& ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      if (::inet_ntop(AF_INET, &ip, text, sizeof text) != nullptr) v4 = text;
    }
  }
  // Any IPv6 address that is not link-local comes first, then link-local, then IPv4.
  const std::optional<std::string>& host = global ? global : link_local ? link_local : v4;
  if (!host) return target;
  // Only the endpoint changes; the copy keeps the address text the target was parsed with.
  EnvConnectTarget through = target;
  through.endpoint = fmt::format("{}{}{}", kHttp, *host, port);
  return through;
}

std::string grpc_channel_target(const EnvConnectTarget& target) {
  if (target.unix_path) {
    // gRPC writes the resolved socket address back as "unix:" and the path
    // and parses that again, where a path beginning "//" would lose its first
    // component as an authority. Linux reads a run of leading slashes as one.
    std::string_view path = *target.unix_path;
    while (path.starts_with("//")) path.remove_prefix(1);
    // Slashes stay plain as path separators: "/run/a b.sock" becomes "unix:/run/a%20b.sock".
    return "unix:" + percent_encoded(path, "/");
  }
  std::string_view e = target.endpoint;
  if (e.starts_with(kHttp)) e.remove_prefix(kHttp.size());
  // With the scheme spelt out, a host such as "ipv4" or "unix" is not read
  // as one.
  return "dns:///" + percent_encoded(e, ":[]");
}

}  // namespace korvex_grpc::helpers::address
