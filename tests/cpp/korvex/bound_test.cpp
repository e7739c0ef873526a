/*
 * Exercises listeners on real sockets: binding TCP and Unix addresses, reporting where they
 * listen, refusing addresses, and cleaning up socket files. Most tests parse or build an address,
 * bind it, then compare the reported address or the exact error text. Dropping a listener closes
 * its socket but leaves a Unix socket file behind, and the stale-socket tests build on that. IPv6
 * tests that need a working loopback first try to bind [::1] and skip without it. The zone tests
 * rely on an interface named lo.
 */
#include "korvex/bound.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::address::BindAddress;
using korvex::bound::BoundListener;
using korvex::bound::remove_stale_socket;

using korvex_test::TempDir;

// Uses lstat, so a symbolic link that leads to a socket does not count as one.
bool is_socket(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file with nothing listening on it, as a crashed server leaves.
void leave_dead_socket(const std::string& path) {
  // The listener is closed when this function returns, and its file stays. A failed assertion
  // leaves only this helper and not the calling test.
  auto l = BoundListener::bind(BindAddress{BindAddress::Unix{path}});
  ASSERT_TRUE(l);
}

TEST(RemoveStaleSocket, LeavesWhatIsNotASocketAlone) {
  TempDir dir;
  // A missing path is a success: there is nothing to clear before binding.
  EXPECT_TRUE(remove_stale_socket(dir.file("missing.sock")));

  std::string regular = dir.file("data.txt");
  std::ofstream(regular) << "keep me";
  EXPECT_TRUE(remove_stale_socket(regular));
  EXPECT_TRUE(fs::exists(regular));

  std::string sub = dir.file("subdir");
  fs::create_directory(sub);
  EXPECT_TRUE(remove_stale_socket(sub));
  EXPECT_TRUE(fs::is_directory(sub));

  // The link is not followed. Its target is a dead socket that would be removed if named directly,
  // yet both the link and the target must survive.
  std::string dead = dir.file("dead.sock");
  leave_dead_socket(dead);
  std::string link = dir.file("link.sock");
  fs::create_symlink(dead, link);
  EXPECT_TRUE(remove_stale_socket(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(is_socket(dead));
}

TEST(RemoveStaleSocket, RemovesASocketNobodyAnswersOn) {
  TempDir dir;
  std::string dead = dir.file("dead.sock");
  leave_dead_socket(dead);
  // Without this check the test could pass when the socket file was never created.
  ASSERT_TRUE(is_socket(dead));
  EXPECT_TRUE(remove_stale_socket(dead));
  EXPECT_FALSE(fs::exists(dead));
}

TEST(RemoveStaleSocket, RefusesASocketWithALiveListener) {
  TempDir dir;
  std::string live = dir.file("live.sock");
  // Must stay in scope to the end of the test, since the refusal depends on something still
  // listening at the path.
  auto l = BoundListener::bind(BindAddress{BindAddress::Unix{live}});
  ASSERT_TRUE(l);
  auto r = remove_stale_socket(live);
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex::error::to_string(r.error()),
            "server error: address already in use: a server is already listening on " + live);
  EXPECT_TRUE(is_socket(live));
  // Binding again at the same path is refused the same way.
  auto second = BoundListener::bind(BindAddress{BindAddress::Unix{live}});
  // Binding does the stale check itself, so a live server's socket is not taken over.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), korvex::error::Error::Kind::Server);
}

TEST(BoundListener, ReportsThePortTheSystemChose) {
  // Port 0 asks the system for a free port, and the address reported must hold the real one and
  // not the 0 that was requested.
  auto l = BoundListener::bind(*BindAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(l) << korvex::error::to_string(l.error());
  auto a = l->local_addr();
  ASSERT_TRUE(a);
  const auto& tcp = std::get<BindAddress::Tcp>(a->value);
  EXPECT_EQ(tcp.host, "127.0.0.1");
  EXPECT_NE(tcp.port, 0);
  EXPECT_FALSE(l->is_unix());
}

TEST(BoundListener, IPv6HostIsShownWithoutBrackets) {
  auto l = BoundListener::bind(*BindAddress::parse("[::1]:0"));
  // A machine without IPv6 is not a failure of the listener, so the test is skipped there.
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << korvex::error::to_string(l.error());
  auto a = l->local_addr();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<BindAddress::Tcp>(a->value).host, "::1");
}

TEST(BoundListener, BindsAZonedAddressOnTheInterfaceItsZoneNames) {
  // The trial listener is a temporary and is closed again before the test goes on.
  if (!BoundListener::bind(*BindAddress::parse("[::1]:0"))) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  // The same interface, once by name and once by index.
  for (const std::string& address : std::vector<std::string>{"tcp://[::1%lo]:0", "tcp://[::1%" + lo + "]:0"}) {
    auto l = BoundListener::bind(*BindAddress::parse(address));
    ASSERT_TRUE(l) << address << ": " << korvex::error::to_string(l.error());
    auto a = l->local_addr();
    ASSERT_TRUE(a);
    // Loopback needs no zone: the address reported is the plain one.
    EXPECT_EQ(std::get<BindAddress::Tcp>(a->value).host, "::1") << address;
    EXPECT_NE(std::get<BindAddress::Tcp>(a->value).port, 0) << address;
  }
}

// An address that needs no zone keeps none of its own: the listener is held
// to the interface the zone names (SO_BINDTODEVICE), and the address reported
// says so.
TEST(BoundListener, HoldsAZonedListenerToTheInterfaceItsZoneNames) {
  if (!BoundListener::bind(*BindAddress::parse("[::1]:0"))) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  struct Case {
    std::string address;
    std::string host;
  };
  // A zone given as an index is reported by name, so the first two rows expect the same host. The
  // IPv4-mapped loopback address keeps its zone, while plain ::1 in the test before loses it.
  const std::vector<Case> cases = {
      {"tcp://[::%lo]:0", "::%lo"},
      {"tcp://[::%" + lo + "]:0", "::%lo"},
      {"tcp://[::ffff:127.0.0.1%lo]:0", "::ffff:127.0.0.1%lo"},
  };
  for (const auto& c : cases) {
    auto l = BoundListener::bind(*BindAddress::parse(c.address));
    ASSERT_TRUE(l) << c.address << ": " << korvex::error::to_string(l.error());
    char device[IF_NAMESIZE + 1] = {};
    // The length passed leaves out the buffer's last byte. That byte stays zero, so the name is
    // terminated whatever the call writes.
    socklen_t len = IF_NAMESIZE;
    ASSERT_EQ(::getsockopt(l->fd(), SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0) << c.address;
    EXPECT_STREQ(device, "lo") << c.address;
    auto a = l->local_addr();
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<BindAddress::Tcp>(a->value).host, c.host) << c.address;
    EXPECT_NE(std::get<BindAddress::Tcp>(a->value).port, 0) << c.address;
  }
}

// Refusals of what no connection could ever reach name the address as the
// server would report it, and give the clients' reason.
TEST(BoundListener, RefusesAnAddressNoConnectionCouldReachNamingIt) {
  struct Case {
    std::string address;
    std::string error;
  };
  // A link-local address is ambiguous without an interface. fd00::1 is refused for another reason:
  // lo does not carry that address, so nothing sent to it would arrive.
  const std::vector<Case> cases = {
      {"tcp://[fe80::1]:0",
       "server error: cannot listen on tcp://[fe80::1]:0 (a link-local address needs a zone naming its interface)"},
      {"tcp://[fd00::1%lo]:0",
       "server error: cannot listen on tcp://[fd00::1%lo]:0 (fd00::1 is not an address of network interface lo)"},
  };
  for (const auto& c : cases) {
    auto l = BoundListener::bind(*BindAddress::parse(c.address));
    ASSERT_FALSE(l) << c.address;
    EXPECT_EQ(korvex::error::to_string(l.error()), c.error);
  }
}

TEST(BoundListener, AnUnresolvableHostIsNamedAsTheServerWouldReportIt) {
  struct Case {
    std::string host;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no-such-host.invalid", "(tcp://no-such-host.invalid:7)"},
      {"no-such\x1b[31m.invalid", R"(("tcp://no-such\u{1b}[31m.invalid:7"))"},
  };
  for (const auto& c : cases) {
    auto l = BoundListener::bind(BindAddress{BindAddress::Tcp{c.host, 7}});
    ASSERT_FALSE(l) << c.host;
    const std::string text = korvex::error::to_string(l.error());
    // The text in the middle comes from the system's resolver and may differ between machines, so
    // only the beginning and the end are compared.
    EXPECT_TRUE(text.starts_with("server error: failed to lookup address information: ")) << text;
    EXPECT_TRUE(text.ends_with(" " + c.shown)) << text;
  }
}

TEST(BoundListener, RefusesAZoneNamingNoInterfaceNamingTheZone) {
  struct Case {
    std::string address;
    std::string error;
  };
  // A zone of digits is reported as an index, other text as a name. 4294967295 is the largest
  // 32-bit value, so it still fits an index but matches no interface. U+2028 is a line separator
  // and would break the message in two, hence the quoted and escaped form.
  const std::vector<Case> cases = {
      {"tcp://[::1%nosuchif]:0", "server error: no network interface is named nosuchif"},
      {"tcp://[fe80::1%nosuchif]:0", "server error: no network interface is named nosuchif"},
      {"tcp://[::1%4294967295]:0", "server error: no network interface has index 4294967295"},
      {"tcp://[::1%\u2028]:0", R"(server error: no network interface is named "\u{2028}")"},
  };
  for (const auto& c : cases) {
    auto l = BoundListener::bind(*BindAddress::parse(c.address));
    ASSERT_FALSE(l) << c.address;
    EXPECT_EQ(korvex::error::to_string(l.error()), c.error);
  }
}

// A zone is an interface's whole name or index, and a host is read whole:
// nothing after a NUL byte is dropped to bind a wider address (`[::%1\0]`
// would otherwise listen on every interface), and a zone belongs to an IPv6
// address alone.
TEST(BoundListener, RefusesAZoneOrHostHoldingANulRatherThanBindWider) {
  using namespace std::string_literals;
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  struct Case {
    std::string address;
    std::string error;
  };
  // The s suffix keeps the NUL bytes in the strings. Without it a literal would end at its first
  // NUL, and "[::%lo\0]:0" would be cut before the bracket and the port. In the raw strings on the
  // right, \0 is a backslash and a zero, the way the message shows the byte. A NUL in the zone is
  // reported as an unknown interface, one in the host as a bad host.
  const std::vector<Case> cases = {
      {"tcp://[::%"s + lo + "\0]:0"s, R"(server error: no network interface is named ")" + lo + R"(\0")"},
      {"tcp://[::%9\0x]:0"s, R"(server error: no network interface is named "9\0x")"},
      {"tcp://[::%99\0]:0"s, R"(server error: no network interface is named "99\0")"},
      {"tcp://::%"s + lo + "\0:0"s, R"(server error: no network interface is named ")" + lo + R"(\0")"},
      {"tcp://[::1%lo\0]:0"s, R"(server error: no network interface is named "lo\0")"},
      {"tcp://[fe80::1%lo\0]:0"s, R"(server error: no network interface is named "lo\0")"},
      {"tcp://[::ffff:0.0.0.0%"s + lo + "\0]:0"s, R"(server error: no network interface is named ")" + lo + R"(\0")"},
      {"tcp://[::\0%lo]:0"s,
       R"(server error: cannot listen on "tcp://[::\0%lo]:0" (only an IPv6 address takes a zone))"},
      {"tcp://127.0.0.1%lo:0",
       "server error: cannot listen on tcp://127.0.0.1%lo:0 (only an IPv6 address takes a zone)"},
      {"tcp://127.0.0.1\0x:0"s,
       R"(server error: cannot listen on "tcp://127.0.0.1\0x:0" (a host cannot contain a NUL byte))"},
      {"tcp://0.0.0.0\0:0"s,
       R"(server error: cannot listen on "tcp://0.0.0.0\0:0" (a host cannot contain a NUL byte))"},
  };
  for (const auto& c : cases) {
    auto parsed = BindAddress::parse(c.address);
    // Parsing accepts these texts; it is binding that has to refuse them.
    ASSERT_TRUE(parsed) << c.address;
    auto l = BoundListener::bind(*parsed);
    // The streamed part is evaluated only when the assertion fails, that is, when a listener
    // exists, so reading its address there is valid.
    ASSERT_FALSE(l) << c.address << " bound " << korvex::address::to_string(*l->local_addr());
    EXPECT_EQ(korvex::error::to_string(l.error()), c.error);
  }
}

// The kernel reads "lo:0" as the interface lo: a zone naming an interface
// only in part is refused as one naming none, never bound on that interface.
TEST(BoundListener, RefusesAZoneNamingAnInterfaceOnlyInPart) {
  struct Case {
    std::string address;
    std::string error;
  };
  // In the last row the final colon separates the port, which leaves the zone "lo:0". The escape
  // byte is quoted and escaped, whereas U+3000 causes quoting but appears as itself inside the
  // quotes.
  const std::vector<Case> cases = {
      {"tcp://[::%lo:0]:0", "server error: no network interface is named lo:0"},
      {"tcp://[::%lo:junk]:0", "server error: no network interface is named lo:junk"},
      {"tcp://[::%lo:\x1b[31mX]:0", R"(server error: no network interface is named "lo:\u{1b}[31mX")"},
      {"tcp://[::1%lo:07\u3000]:0", "server error: no network interface is named \"lo:07\u3000\""},
      {"tcp://[fe80::1%lo:1]:0", "server error: no network interface is named lo:1"},
      {"tcp://::%lo:0:0", "server error: no network interface is named lo:0"},
  };
  for (const auto& c : cases) {
    auto parsed = BindAddress::parse(c.address);
    ASSERT_TRUE(parsed) << c.address;
    auto l = BoundListener::bind(*parsed);
    ASSERT_FALSE(l) << c.address << " bound " << korvex::address::to_string(*l->local_addr());
    EXPECT_EQ(korvex::error::to_string(l.error()), c.error);
  }
}

// What a listener reports outlives its socket, which a server takes over.
TEST(BoundListener, ReportsItsAddressAfterTheSocketIsHandedOn) {
  if (!BoundListener::bind(*BindAddress::parse("[::1]:0"))) GTEST_SKIP() << "no IPv6 loopback here";
  auto l = BoundListener::bind(*BindAddress::parse("tcp://[::%lo]:0"));
  ASSERT_TRUE(l) << korvex::error::to_string(l.error());
  // Taken while the listener still owns its socket; it is read again below, once the descriptor is
  // closed. The port is copied out beforehand for the same reason.
  auto where = l->listen_address();
  ASSERT_TRUE(where);
  const auto port = std::get<BindAddress::Tcp>(l->local_addr()->value).port;
  ::close(l->release_fd());
  EXPECT_EQ(where->reported(), (BindAddress{BindAddress::Tcp{"::%lo", port}}));
}

TEST(BoundListener, BindFailureCarriesTheOperatingSystemText) {
  auto first = BoundListener::bind(*BindAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(first);
  auto port = std::get<BindAddress::Tcp>(first->local_addr()->value).port;
  // Still listening: a second bind to the same port fails.
  auto second = BoundListener::bind(BindAddress{BindAddress::Tcp{"127.0.0.1", port}});
  ASSERT_FALSE(second);
  // 98 is the Linux number for an address in use. TCP passes the system's text on, whereas a live
  // Unix socket gets a message of its own that names the path.
  EXPECT_EQ(korvex::error::to_string(second.error()), "server error: Address already in use (os error 98)");
}

TEST(BoundListener, AcceptsConnectionsOnAUnixPathAndLeavesTheFileWhenDropped) {
  TempDir dir;
  std::string path = dir.file("env.sock");
  {
    auto l = BoundListener::bind(BindAddress{BindAddress::Unix{path}});
    ASSERT_TRUE(l);
    EXPECT_EQ(std::get<BindAddress::Unix>(l->local_addr()->value).path, path);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The kernel completes the connection from the listen queue, so this succeeds although nothing
    // calls accept.
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(c);
  }
  // Going out of scope closed the socket but did not unlink the file.
  EXPECT_TRUE(is_socket(path));
  // The file left behind is stale now and a new bind takes its place.
  EXPECT_TRUE(BoundListener::bind(BindAddress{BindAddress::Unix{path}}));
}

TEST(BoundListener, RemovesOnlyTheSocketItBound) {
  TempDir dir;
  const std::string path = dir.file("env.sock");
  enum class Replacement { None, RegularFile, OtherSocket };
  // Each round binds a socket, may put something else at its path, and then asks the first
  // listener to clean up. The file may go only if it is still the one that listener made.
  for (Replacement r : {Replacement::None, Replacement::RegularFile, Replacement::OtherSocket}) {
    auto l = BoundListener::bind(BindAddress{BindAddress::Unix{path}});
    ASSERT_TRUE(l);
    std::optional<BoundListener> other;
    // Unlinking takes away only the name: the first listener's socket stays open, and the path is
    // free for the replacement.
    if (r != Replacement::None) ASSERT_EQ(::unlink(path.c_str()), 0);
    if (r == Replacement::RegularFile) std::ofstream(path) << "user data";
    if (r == Replacement::OtherSocket) {
      auto o = BoundListener::bind(BindAddress{BindAddress::Unix{path}});
      ASSERT_TRUE(o);
      // Keeps the second listener alive through the checks, after o itself has gone out of scope.
      other.emplace(std::move(*o));
    }
    l->remove_socket_file();
    switch (r) {
      case Replacement::None: EXPECT_FALSE(fs::exists(path)); break;
      case Replacement::RegularFile: EXPECT_TRUE(fs::is_regular_file(path)); break;
      case Replacement::OtherSocket: EXPECT_TRUE(is_socket(path)); break;
    }
    std::error_code ec;
    // Clears the path for the next round; the regular file would otherwise make the following bind
    // fail. The error code form does not throw.
    fs::remove(path, ec);
  }
}

TEST(BoundListener, RelativeUnixPathsBindUnderTheWorkingDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  // The directory is changed only around the parse and restored before binding. The socket can
  // land in the temporary directory only if parsing already made the path absolute. The working
  // directory belongs to the whole process, so it is put back before any assertion can end the
  // test.
  fs::current_path(dir.file(""));
  auto addr = BindAddress::parse("unix://rel.sock");
  fs::current_path(old);
  ASSERT_TRUE(addr);
  auto l = BoundListener::bind(*addr);
  ASSERT_TRUE(l);
  EXPECT_TRUE(is_socket(dir.file("rel.sock")));
}

TEST(BoundListener, UnresolvableHostIsAServerError) {
  // Built directly and with port 0, so the lookup is the step that fails.
  auto l = BoundListener::bind(BindAddress{BindAddress::Tcp{"no-such-host.invalid", 0}});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), korvex::error::Error::Kind::Server);
  EXPECT_TRUE(korvex::error::to_string(l.error()).starts_with("server error: failed to lookup address information: "));
}

TEST(BoundListener, ReleasedDescriptorIsNotClosed) {
  auto l = BoundListener::bind(*BindAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  // From here the test owns the descriptor and has to close it itself.
  int fd = l->release_fd();
  { auto gone = std::move(*l); }
  // On a closed descriptor fcntl would return -1. Equality with FD_CLOEXEC also shows that the
  // socket is not passed on to programs started with exec.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
}

}  // namespace
