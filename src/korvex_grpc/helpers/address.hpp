// The address grammars of the system: where a server binds, where the
// environment client connects, and the TCP-only model session addresses.
// Each refusal is Transport(InvalidAddress) with a fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/un.h>

#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"

namespace korvex_grpc::helpers::address {

template <typename T>
using Result = tl::expected<T, error::Error>;

// Where a server listens.
struct TcpBind {
  std::string host;  // never empty; "" and "localhost" have become 127.0.0.1
  std::uint16_t port = 0;  // 0: the system picks a free port
  bool operator==(const TcpBind&) const = default;
};
struct UnixBind {
  std::string path;  // absolute
  bool operator==(const UnixBind&) const = default;
};
using BindTarget = std::variant<TcpBind, UnixBind>;

// Where the environment client connects.
struct EnvConnectTarget {
  std::string endpoint;  // "http://host:port", or the placeholder for a Unix socket
  std::string display;   // "tcp://host:port", the http:// text, or "unix:///abs/path"
  std::optional<std::string> unix_path;  // absolute; present exactly for unix:// addresses

  bool operator==(const EnvConnectTarget&) const = default;
};

inline constexpr std::string_view kUnixEndpointPlaceholder = "http://[::]:50051";

// The longest Unix socket path a socket address holds with its terminating
// NUL (107 bytes on Linux), and why a longer one is refused: by the server
// that would bind it and the client that would connect to it alike.
inline constexpr std::size_t kLongestUnixPath = sizeof(sockaddr_un{}.sun_path) - 1;
inline constexpr std::string_view kUnixPathTooLong = "path must be shorter than SUN_LEN";

// How an address is named in a text: as written, or in double quotes with
// its controls and invisible characters escaped (korvex_base::quoted_if_needed)
// when it holds a character that would not show as itself, white space, '"'
// or '='.
std::string shown_address(std::string_view address);

// The interface an IPv6 zone names on this machine: digits that fit 32 bits
// are an index, as gRPC reads them, anything else the whole name of an
// interface ("lo:0", which the kernel would read as an alias of lo, names
// none). Otherwise why it names none, worded alike for the servers that bind
// and the clients that connect: "no network interface has index 7", "no
// network interface is named eth9".
tl::expected<std::uint32_t, std::string> zone_interface(std::string_view zone);

// The zone that names interface `index` back through zone_interface: its
// name, or its index where the name would not read back as it (an interface
// named "77" is reached as its index; "77" is index 77). None where no
// interface has that index.
std::optional<std::string> interface_zone(std::uint32_t index);

// Where a connection to `target` is made: the target itself, but for the
// unspecified address with a zone naming an interface other than loopback
// ("[::%eth0]:7000", what a server listening on that interface alone
// reports). `::` as a destination is this host over loopback, which such a
// listener never sees, while this host's own connection to an address of
// eth0 arrives through eth0: it is made to one, a global IPv6 address before
// a link-local one (with the zone), an IPv4 address last. Unchanged where
// the interface has none.
EnvConnectTarget through_interface(const EnvConnectTarget& target);

// Decimal 0..65535 with an optional '+'; `what` names the port in the error
// text ("port" or "tcp port"): "invalid {what} '{text}': {reason}".
Result<std::uint16_t> parse_port(std::string_view text, std::string_view what);

// An absolute path unchanged; a relative one joined to the current directory.
// A path holding a NUL byte or a comma is refused.
Result<std::string> normalize_unix_path(std::string_view path);

// Refuses "https://..." and any other "scheme://".
Result<void> reject_nontcp_scheme(std::string_view text);

// "host:port" split at the last ':'; a host is required, the port must parse.
Result<void> validate_tcp_authority(std::string_view text);

// unix://path, tcp://[host]:port, [host]:port or a bare port; "localhost" and
// an empty host bind 127.0.0.1.
Result<BindTarget> parse_bind_target(std::string_view text);

// unix://path, tcp://host:port, http://host:port or host:port.
Result<EnvConnectTarget> parse_env_connect_target(std::string_view text);

// tcp://host:port, http://host:port or host:port, always as "tcp://host:port".
Result<std::string> normalize_tcp_session_address(std::string_view text);

// The target text a gRPC channel is created with: "unix:/abs/path" for a Unix
// socket, "dns:///host:port" otherwise, escaped so that gRPC's URI parser
// gives back the path or the host and port unchanged.
std::string grpc_channel_target(const EnvConnectTarget& target);

}  // namespace korvex_grpc::helpers::address
