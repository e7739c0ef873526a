/*
 * Checks how address text is parsed and shown again, for the connecting and the listening side,
 * and which listening addresses count as reachable from this machine alone. The parsing tests run
 * tables of input and expected display text, then pin single cases a table would not show well.
 * The local-only tests mostly build addresses directly, so the host reaches the check exactly as
 * written. No socket is opened; the outside state used is the working directory and the index of
 * the interface lo.
 */
#include "korvex/address.hpp"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace korvex::address;

// Gives an empty string when the directory cannot be read.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(ConnectAddress, ParsesToTcpTextOrUnixPath) {
  struct Case {
    const char* text;
    const char* display;
    bool is_unix;
  };
  const Case cases[] = {
      {"host:50051", "tcp://host:50051", false},
      {"tcp://host:50051", "tcp://host:50051", false},
      {"http://host:50051", "http://host:50051", false},
      {"unix:///w/sock", "unix:///w/sock", true},
      {" \t127.0.0.1:+7000\n", "tcp://127.0.0.1:+7000", false},
  };
  for (const auto& c : cases) {
    auto a = ConnectAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(to_string(*a), c.display);
    EXPECT_EQ(a->is_unix(), c.is_unix);
    // The display text travels in place of the address.
    auto again = ConnectAddress::parse(to_string(*a));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
  // With two slashes the path is relative, "run/env.sock", and is joined to the working directory.
  // The three-slash form in the table is already absolute.
  auto rel = ConnectAddress::parse("unix://run/env.sock");
  ASSERT_TRUE(rel);
  EXPECT_EQ(std::get<ConnectAddress::Unix>(rel->value()).path, cwd() + "/run/env.sock");
}

TEST(ConnectAddress, RefusalsAreAddressErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The connecting side has no default port, so a host alone is refused here.
  const Case cases[] = {
      {"https://host:1", "invalid address: https:// is reserved for control-plane URLs, not session links"},
      {"grpc://h:1", "invalid address: unsupported address scheme 'grpc'"},
      {"host", "invalid address: missing port in tcp session endpoint 'host'"},
      {"", "invalid address: empty address"},
  };
  for (const auto& c : cases) {
    auto a = ConnectAddress::parse(c.text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), korvex::error::Error::Kind::Address);
    EXPECT_EQ(korvex::error::to_string(a.error()), c.error);
  }
}

TEST(BindAddress, ParsesAndDisplays) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"7000", "127.0.0.1:7000"},
      {"localhost:0", "127.0.0.1:0"},
      {"tcp://0.0.0.0:1", "0.0.0.0:1"},
      {"[::1]:7000", "[::1]:7000"},
      {"unix:///run/env.sock", "unix:///run/env.sock"},
  };
  for (const auto& c : cases) {
    auto a = BindAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(to_string(*a), c.display);
  }
  // The host is stored without brackets; display adds them so that the port's colon stays distinct
  // from the address's own.
  EXPECT_EQ(to_string(BindAddress{BindAddress::Tcp{"::1", 5}}), "[::1]:5");
  // Text without a colon is read as a port, so the complaint is about the number and not about a
  // missing port.
  auto bad = BindAddress::parse("localhost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(korvex::error::to_string(bad.error()),
            "invalid address: invalid port 'localhost': invalid digit found in string");
  EXPECT_EQ(korvex::error::to_string(BindAddress::parse("http://h:1").error()),
            "invalid address: unsupported address scheme 'http'");
}

TEST(BindAddress, OnlyUnixSocketsAndLoopbackHostsAreLocalOnly) {
  struct Case {
    BindAddress address;
    bool local;
  };
  // The whole 127.x.x.x range counts, also when mapped into IPv6, and localhost matches in any
  // letter case. Wildcards and other names do not. A zone on an IPv4 address makes it not local,
  // even for 127.0.0.1.
  const Case cases[] = {
      {BindAddress{BindAddress::Unix{"/run/m.sock"}}, true},
      {BindAddress{BindAddress::Tcp{"127.0.0.1", 1}}, true},
      {BindAddress{BindAddress::Tcp{"127.8.9.10", 1}}, true},
      {BindAddress{BindAddress::Tcp{"::1", 1}}, true},
      {BindAddress{BindAddress::Tcp{"[::1]", 1}}, true},
      {BindAddress{BindAddress::Tcp{"::ffff:127.0.0.1", 1}}, true},
      {BindAddress{BindAddress::Tcp{"LocalHost", 1}}, true},
      {BindAddress{BindAddress::Tcp{"0.0.0.0", 1}}, false},
      {BindAddress{BindAddress::Tcp{"::", 1}}, false},
      {BindAddress{BindAddress::Tcp{"10.1.2.3", 1}}, false},
      {BindAddress{BindAddress::Tcp{"128.0.0.1", 1}}, false},
      {BindAddress{BindAddress::Tcp{"::ffff:10.0.0.1", 1}}, false},
      {BindAddress{BindAddress::Tcp{"example.org", 1}}, false},
      // A zone says on which link, not whether the address is loopback.
      {BindAddress{BindAddress::Tcp{"[::1%lo]", 1}}, true},
      {BindAddress{BindAddress::Tcp{"::1%1", 1}}, true},
      {BindAddress{BindAddress::Tcp{"[fe80::1%lo]", 1}}, false},
      {BindAddress{BindAddress::Tcp{"fe80::1%eth0", 1}}, false},
      {BindAddress{BindAddress::Tcp{"[127.0.0.1%lo]", 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_only(c.address), c.local) << to_string(c.address);
  EXPECT_TRUE(is_local_only(*BindAddress::parse("7000")));
  EXPECT_FALSE(is_local_only(*BindAddress::parse("tcp://0.0.0.0:1")));
}

// A listener held to a loopback interface is reached from this machine
// alone, whatever address it listens on there.
TEST(BindAddress, AnAddressHeldToALoopbackInterfaceIsLocalOnly) {
  // A zone may be given as a name or as an index, and the index of lo is looked up rather than
  // assumed.
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  struct Case {
    std::string host;
    bool local;
  };
  // The wildcard becomes local once it is held to lo, and so does fd00::1. A link-local address
  // does not, even with the same zone.
  const Case cases[] = {
      {"[::%lo]", true},
      {"::%" + lo, true},
      {"[fd00::1%lo]", true},
      {"[::%lo:0]", false},  // names no interface
      {"[::%nosuchif]", false},
      {"[fe80::1%lo]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_only(BindAddress{BindAddress::Tcp{c.host, 1}}), c.local) << c.host;
  }
}

}  // namespace
