/*
 * Runs the address helpers over tables of inputs, each row paired with the exact value or error
 * text expected, and compares the results. A refusal arrives as the error side of a Result, and
 * error_text turns it into a string so that its whole wording is checked. Relative unix paths are
 * expected joined to cwd(), so the working directory must stay the same while a test runs. The
 * zone tests look up the index of `lo` when they run and stop early on a host without that
 * interface.
 */
#include "korvex_grpc/helpers/address.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvex_grpc::helpers::address;

// Gives the base that relative socket paths are expected to be joined to. The result is empty when
// getcwd fails, for instance when the path and its ending NUL need more than 4096 bytes; the
// expected relative paths would then start at "/".
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// A success becomes "<ok>", which matches none of the expected refusals. A row that should be
// refused but parses therefore fails in the string comparison, and error() is read only when the
// Result holds one.
template <typename T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : korvex_grpc::error::to_string(r.error());
}

TEST(ParseBindTarget, AcceptsEveryBindForm) {
  struct Case {
    std::string text;
    BindTarget expected;
  };
  const Case cases[] = {
      {"unix:///run/env.sock", UnixBind{"/run/env.sock"}},
      {"unix://env.sock", UnixBind{cwd() + "/env.sock"}},
      {"unix://./a/../env.sock", UnixBind{cwd() + "/./a/../env.sock"}},
      {"tcp://0.0.0.0:7000", TcpBind{"0.0.0.0", 7000}},
      {"myhost:7000", TcpBind{"myhost", 7000}},
      {"localhost:7000", TcpBind{"127.0.0.1", 7000}},
      {":7000", TcpBind{"127.0.0.1", 7000}},
      {"7000", TcpBind{"127.0.0.1", 7000}},
      {"+7000", TcpBind{"127.0.0.1", 7000}},
      {"tcp://7000", TcpBind{"127.0.0.1", 7000}},
      {"tcp://:0", TcpBind{"127.0.0.1", 0}},
      {"0", TcpBind{"127.0.0.1", 0}},
      {"[::1]:7000", TcpBind{"[::1]", 7000}},
      {"LOCALHOST:7000", TcpBind{"LOCALHOST", 7000}},
      {"  7000 \n", TcpBind{"127.0.0.1", 7000}},
      {"\xe2\x80\x83tcp://h:1\xe3\x80\x80", TcpBind{"h", 1}},  // em space, ideographic space
      {"::1:7000", TcpBind{"::1", 7000}},
      {"h:65535", TcpBind{"h", 65535}},
  };
  for (const auto& c : cases) {
    auto r = parse_bind_target(c.text);
    // Has to be an ASSERT: the next line dereferences the Result, which holds no target after a
    // refusal.
    ASSERT_TRUE(r) << c.text << ": " << error_text(r);
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ParseBindTarget, RefusesWithFixedTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "transport error: invalid address: empty address"},
      {" \t\n", "transport error: invalid address: empty address"},
      {"localhost", "transport error: invalid address: invalid port 'localhost': invalid digit found in string"},
      {"tcp://", "transport error: invalid address: empty tcp address"},
      {"unix://", "transport error: invalid address: unix socket path cannot be empty"},
      {std::string("unix:///tmp/a\0b.sock", 20), "transport error: invalid address: unix socket path cannot contain a NUL byte"},
      {"http://h:1", "transport error: invalid address: unsupported address scheme 'http'"},
      {"https://h:1", "transport error: invalid address: unsupported address scheme 'https'"},
      {"grpc://a://b", "transport error: invalid address: unsupported address scheme 'grpc'"},
      {"://", "transport error: invalid address: unsupported address scheme ''"},
      {"TCP://h:1", "transport error: invalid address: unsupported address scheme 'TCP'"},
      {"h:-1", "transport error: invalid address: invalid tcp port '-1': invalid digit found in string"},
      {"h:65536", "transport error: invalid address: invalid tcp port '65536': number too large to fit in target type"},
      {"h:7a", "transport error: invalid address: invalid tcp port '7a': invalid digit found in string"},
      {"h:", "transport error: invalid address: invalid tcp port '': cannot parse integer from empty string"},
      {"h:+", "transport error: invalid address: invalid tcp port '+': invalid digit found in string"},
      // White space and '=' show as themselves: the part keeps its single quotes.
      {"h:79 99", "transport error: invalid address: invalid tcp port '79 99': invalid digit found in string"},
      {"h:79=99", "transport error: invalid address: invalid tcp port '79=99': invalid digit found in string"},
      {"70000", "transport error: invalid address: invalid port '70000': number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_bind_target(c.text)), c.error) << c.text;
}

TEST(AddressRefusals, ShowWhatWouldNotShowAsItselfEscapedInDoubleQuotes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string prefix = "transport error: invalid address: ";
  const std::vector<Case> cases = {
      {"h:5\x1b[31mRED", R"(invalid tcp port "5\u{1b}[31mRED": invalid digit found in string)"},
      {"\x1b]0;title\x07tcp://h:1", R"(unsupported address scheme "\u{1b}]0;title\u{7}tcp")"},
      {"h:5\u20280", R"(invalid tcp port "5\u{2028}0": invalid digit found in string)"},  // white space ends are trimmed
      {"h:5\u0085x", R"(invalid tcp port "5\u{85}x": invalid digit found in string)"},
      {"h:\u200B5", R"(invalid tcp port "\u{200b}5": invalid digit found in string)"},
      {"\u202Epct://h:1", R"(unsupported address scheme "\u{202e}pct")"},
      {"7\xff", R"(invalid port "7\xff": invalid digit found in string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_bind_target(c.text)), prefix + c.error) << c.text;
  // The client grammars say the same.
  EXPECT_EQ(error_text(parse_env_connect_target("h:5\x1b[31mRED")),
            prefix + R"(invalid tcp port "5\u{1b}[31mRED": invalid digit found in string)");
  EXPECT_EQ(error_text(parse_env_connect_target("\x1b]0;title\x07tcp://h:1")),
            prefix + R"(unsupported address scheme "\u{1b}]0;title\u{7}tcp")");
  // U+2028 stands between two letters here, so trimming the ends does not remove it.
  EXPECT_EQ(error_text(normalize_tcp_session_address("h\u2028x")),
            prefix + R"(missing port in tcp session endpoint "h\u{2028}x")");
  // U+202E is a formatting character and not white space, so even at the very end it stays in the
  // port and makes it invalid.
  EXPECT_EQ(error_text(normalize_tcp_session_address("h:5\u202E")),
            prefix + R"(invalid tcp port "5\u{202e}": invalid digit found in string)");
}

TEST(ParseEnvConnectTarget, AcceptsEveryConnectForm) {
  struct Case {
    std::string text;
    EnvConnectTarget expected;
  };
  const Case cases[] = {
      {"host:50051", {"http://host:50051", "tcp://host:50051", std::nullopt}},
      {"tcp://host:50051", {"http://host:50051", "tcp://host:50051", std::nullopt}},
      {"http://host:50051", {"http://host:50051", "http://host:50051", std::nullopt}},
      {"unix://sock", {"http://[::]:50051", "unix://" + cwd() + "/sock", cwd() + "/sock"}},
      {"unix:///tmp/e.sock", {"http://[::]:50051", "unix:///tmp/e.sock", "/tmp/e.sock"}},
      {"  localhost:+7000\n", {"http://localhost:+7000", "tcp://localhost:+7000", std::nullopt}},
      {"[::1]:0", {"http://[::1]:0", "tcp://[::1]:0", std::nullopt}},
      {"\xc2\x85" "h:1\xe2\x80\xa9", {"http://h:1", "tcp://h:1", std::nullopt}},  // NEL, paragraph separator
  };
  for (const auto& c : cases) {
    auto r = parse_env_connect_target(c.text);
    ASSERT_TRUE(r) << c.text << ": " << error_text(r);
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ParseEnvConnectTarget, RefusesWithFixedTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "transport error: invalid address: empty address"},
      {"https://host:1",
       "transport error: invalid address: https:// is reserved for control-plane URLs, not session links"},
      {"grpc://host:1", "transport error: invalid address: unsupported address scheme 'grpc'"},
      {"://", "transport error: invalid address: unsupported address scheme ''"},
      {"host", "transport error: invalid address: missing port in tcp session endpoint 'host'"},
      {":50051", "transport error: invalid address: missing host in tcp session endpoint ':50051'"},
      {"tcp://", "transport error: invalid address: missing port in tcp session endpoint ''"},
      {"http://:1", "transport error: invalid address: missing host in tcp session endpoint ':1'"},
      {"unix://", "transport error: invalid address: unix socket path cannot be empty"},
      {std::string("unix://a\0b", 10), "transport error: invalid address: unix socket path cannot contain a NUL byte"},
      {"h:99999", "transport error: invalid address: invalid tcp port '99999': number too large to fit in target type"},
      {"h:-5", "transport error: invalid address: invalid tcp port '-5': invalid digit found in string"},
      {"localhost", "transport error: invalid address: missing port in tcp session endpoint 'localhost'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_env_connect_target(c.text)), c.error) << c.text;
}

TEST(ParseEnvConnectTarget, DisplayTextParsesToTheSameTarget) {
  for (const char* text : {"unix://rel.sock", "host:1", "tcp://h:2", "http://h:3", "unix:///abs"}) {
    auto first = parse_env_connect_target(text);
    ASSERT_TRUE(first);
    auto again = parse_env_connect_target(first->display);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->display, first->display);
    EXPECT_EQ(again->unix_path, first->unix_path);
  }
}

TEST(NormalizeTcpSessionAddress, AlwaysGivesTheTcpForm) {
  struct Case {
    std::string text;
    const char* result;  // "tcp://..." or the error text
  };
  const Case cases[] = {
      {"host:50051", "tcp://host:50051"},
      {"tcp://host:50051", "tcp://host:50051"},
      {"http://host:50051", "tcp://host:50051"},
      {" +h:+1 ", "tcp://+h:+1"},
      {"unix://sock",
       "transport error: invalid address: unix sockets are not supported by korvex-grpc; use tcp://host:port instead"},
      {"https://host:1",
       "transport error: invalid address: https:// is reserved for control-plane URLs, not session links"},
      {"grpc://host:1", "transport error: invalid address: unsupported address scheme 'grpc'"},
      {"host", "transport error: invalid address: missing port in tcp session endpoint 'host'"},
      {":50051", "transport error: invalid address: missing host in tcp session endpoint ':50051'"},
      {"", "transport error: invalid address: empty address"},
  };
  for (const auto& c : cases) {
    auto r = normalize_tcp_session_address(c.text);
    // A success is compared by its own value, since error_text would reduce it to "<ok>" and hide
    // the normalized address.
    EXPECT_EQ(r ? *r : error_text(r), c.result) << c.text;
  }
}

TEST(GrpcChannelTarget, EscapesThePathOrTheHostAndPortSoGrpcReadsThemBackUnchanged) {
  struct Case {
    std::string address;
    std::string target;
  };
  const Case cases[] = {
      {"unix:///tmp/x.sock", "unix:/tmp/x.sock"},
      {"unix:///tmp/a b.sock", "unix:/tmp/a%20b.sock"},
      {"unix:///tmp/a%20b.sock", "unix:/tmp/a%2520b.sock"},
      {"unix:///tmp/a?b#c.sock", "unix:/tmp/a%3Fb%23c.sock"},
      {"unix:///tmp/x~y_z-1.sock", "unix:/tmp/x~y_z-1.sock"},
      {"unix:///tmp/\xc3\xa9:@;=+&$!'()*.sock", "unix:/tmp/%C3%A9%3A%40%3B%3D%2B%26%24%21%27%28%29%2A.sock"},
      {"unix:///tmp/tab\tnl\n.sock", "unix:/tmp/tab%09nl%0A.sock"},
      {"unix:////sockets/env.sock", "unix:/sockets/env.sock"},
      {"unix://///sockets//env.sock", "unix:/sockets//env.sock"},
      {"unix:///", "unix:/"},
      {"tcp://h:1", "dns:///h:1"},
      {"h:1", "dns:///h:1"},
      {"http://[::1]:2", "dns:///[::1]:2"},
      {"tcp://ipv4:ab:5", "dns:///ipv4:ab:5"},
      {"unix:5", "dns:///unix:5"},
      {"tcp://a%41b:5", "dns:///a%2541b:5"},
      {"tcp://a?b#c/d:5", "dns:///a%3Fb%23c%2Fd:5"},
  };
  for (const auto& c : cases) {
    auto target = parse_env_connect_target(c.address);
    ASSERT_TRUE(target) << c.address;
    EXPECT_EQ(grpc_channel_target(*target), c.target) << c.address;
  }
}

TEST(UnixPath, WithACommaIsRefusedForBindAndConnectAlike) {
  const std::string refusal = "transport error: invalid address: unix socket path cannot contain a comma";
  // The comma is tried in the file name, in a directory name and as the whole path.
  for (const std::string text : {"unix:///tmp/a,b.sock", "unix:///tmp/a,/b.sock", "unix://,"}) {
    EXPECT_EQ(error_text(parse_bind_target(text)), refusal) << text;
    EXPECT_EQ(error_text(parse_env_connect_target(text)), refusal) << text;
  }
  // Called directly with a relative path, the normalizer gives the same refusal without either
  // parser around it.
  EXPECT_EQ(error_text(normalize_unix_path("rel,ative.sock")), refusal);
}

TEST(ParsePort, NamesWhatIsParsed) {
  // The second argument only names the value in the error text: "port" gives `invalid port`, "tcp
  // port" gives `invalid tcp port`.
  EXPECT_EQ(*parse_port("+0", "port"), 0);
  EXPECT_EQ(error_text(parse_port("x", "port")), "transport error: invalid address: invalid port 'x': invalid digit found in string");
  // parse_port does not trim. White space around a whole address is removed by the address
  // parsers, so a space that reaches this function counts as an invalid digit.
  EXPECT_EQ(error_text(parse_port(" 1", "tcp port")),
            "transport error: invalid address: invalid tcp port ' 1': invalid digit found in string");
}

}  // namespace

// A zone is a whole interface name or a whole index (digits alone); a NUL
// byte or anything after an index's digits makes it a name, which no
// interface has.
TEST(ZoneInterface, IsAWholeInterfaceNameOrIndex) {
  using namespace std::string_literals;
  const unsigned lo_index = ::if_nametoindex("lo");
  // if_nametoindex returns 0 when it finds no such interface, and the rows below build their zones
  // from this index.
  ASSERT_NE(lo_index, 0u);
  const std::string lo = std::to_string(lo_index);
  struct Case {
    std::string zone;
    std::optional<std::string> error;  // none: names lo
  };
  // The `s` suffix keeps NUL bytes that a plain literal would lose. Leading zeros do not matter:
  // with index 1, `001` still names lo. The wording shows which way a zone was read: `99` followed
  // by a NUL is reported as a name, while 4294967295, the largest 32-bit value, is reported as an
  // index. Names containing a space or a NUL are put in double quotes.
  const std::vector<Case> cases = {
      {"lo", std::nullopt},
      {lo, std::nullopt},
      {"00" + lo, std::nullopt},
      {lo + "\0"s, R"(no network interface is named ")" + lo + R"(\0")"},
      {"9\0x"s, R"(no network interface is named "9\0x")"},
      {"99\0"s, R"(no network interface is named "99\0")"},
      {"lo\0"s, R"(no network interface is named "lo\0")"},
      {"\0lo"s, R"(no network interface is named "\0lo")"},
      {lo + "x", "no network interface is named " + lo + "x"},
      {lo + " ", "no network interface is named \"" + lo + " \""},
      {"+" + lo, "no network interface is named +" + lo},
      {"lo.", "no network interface is named lo."},
      {"4294967295", "no network interface has index 4294967295"},
      {"0", "no network interface has index 0"},
  };
  for (const auto& c : cases) {
    auto found = zone_interface(c.zone);
    if (!c.error) {
      EXPECT_EQ(found, lo_index) << c.zone;
    } else {
      ASSERT_FALSE(found) << c.zone;
      EXPECT_EQ(found.error(), *c.error);
    }
  }
}

// The kernel reads "name:alias" as the interface `name`, and a name longer
// than an interface name holds may be cut to one: neither is the whole name
// of an interface, so neither names one.
TEST(ZoneInterface, IsNoInterfaceForAnAliasOrAPartOfTheName) {
  const unsigned lo_index = ::if_nametoindex("lo");
  ASSERT_NE(lo_index, 0u);
  const std::string lo = std::to_string(lo_index);
  struct Case {
    std::string zone;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lo:0", "no network interface is named lo:0"},
      {"lo:junk", "no network interface is named lo:junk"},
      {"lo:", "no network interface is named lo:"},
      {"lo:\x1b[31mX", R"(no network interface is named "lo:\u{1b}[31mX")"},
      {"lo:\u00a0", "no network interface is named \"lo:\u00a0\""},
      {"lo:07\u3000", "no network interface is named \"lo:07\u3000\""},
      {lo + ":1", "no network interface is named " + lo + ":1"},
      {"lo" + std::string(30, 'x'), "no network interface is named lo" + std::string(30, 'x')},
      {"lo:" + std::string(30, 'x'), "no network interface is named lo:" + std::string(30, 'x')},
  };
  for (const auto& c : cases) {
    auto found = zone_interface(c.zone);
    // The message is evaluated only when the assertion fails, which is when `found` holds an
    // index, so dereferencing it there is valid.
    ASSERT_FALSE(found) << c.zone << " names index " << *found;
    EXPECT_EQ(found.error(), c.error);
  }
}

// What a server reports as the zone of the interface it is held to reads
// back as that interface.
TEST(InterfaceZone, IsTheNameThatReadsBackAsTheInterface) {
  const unsigned lo_index = ::if_nametoindex("lo");
  ASSERT_NE(lo_index, 0u);
  EXPECT_EQ(interface_zone(lo_index), "lo");
  EXPECT_EQ(zone_interface(*interface_zone(lo_index)), lo_index);
  // Index 0 is never given to an interface, so it yields no name, and neither does the largest
  // 32-bit index.
  EXPECT_EQ(interface_zone(0), std::nullopt);
  EXPECT_EQ(interface_zone(4294967295u), std::nullopt);
}

// A connection is made through the interface a zone names: to the
// unspecified address on loopback as it is, and to an address of any other
// interface (`::` would be this host over loopback).
TEST(ThroughInterface, LeavesEveryTargetButTheZonedWildcardOfAnotherInterface) {
  // The list covers the wildcard zoned to loopback, a specific address with a zone, the wildcard
  // without one, and a zone that names no interface. That last one is passed through unchanged,
  // not refused. Unix sockets and plain host names carry no zone to act on.
  for (const std::string text : {"tcp://[::%lo]:5", "tcp://[::1%lo]:5", "tcp://[::]:5", "tcp://127.0.0.1:5",
                                 "tcp://[::%nosuchif]:5", "unix:///tmp/a.sock", "http://[::%lo]:5", "tcp://h:5"}) {
    auto target = parse_env_connect_target(text);
    ASSERT_TRUE(target) << text;
    EXPECT_EQ(through_interface(*target), *target) << text;
  }
}

TEST(ShownAddress, IsTheAddressOrQuotedWithEscapesWhereAByteWouldNotShow) {
  using namespace std::string_literals;
  struct Case {
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:5", "tcp://127.0.0.1:5"},
      {"unix:///run/k\xc3\xa9.sock", "unix:///run/k\xc3\xa9.sock"},
      {"tcp://[::1%lo]:5", "tcp://[::1%lo]:5"},
      {"tcp://127.0.\x01.1:7999", R"("tcp://127.0.\u{1}.1:7999")"},
      {"tcp://127.0.0.1\0x:5"s, R"("tcp://127.0.0.1\0x:5")"},
      {"unix:///run/tab\t.sock", R"("unix:///run/tab\t.sock")"},
      {"unix:///run/a b.sock", R"("unix:///run/a b.sock")"},
      {"unix:///run/\xff.sock", R"("unix:///run/\xff.sock")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_address(c.address), c.shown) << c.address;
}
