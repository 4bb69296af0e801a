/*
 * Tests the adapter layer that turns platform interface records into Adapter entries and picks the
 * ones the program uses: the car's cabled link-local adapter, its own loopback TAP adapter,
 * broadcast targets and local IPv4 addresses. Most tests feed hand-built NetInterface values to
 * the pure functions AdaptersOf, FindIn, CarAdapterIn, LoopbackAdapterIn, BroadcastTargetsOf and
 * LocalIPv4sOf, so results do not depend on the machine. ThisComputer and Ping use the real system
 * instead. Ping is skipped where the user may not open an ICMP socket.
 */
#include "netdev/netdev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velkaro::netdev {
namespace {

using platform::InterfaceAddr;
using platform::NetInterface;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the parse result, so the text must be a valid address.
IP V4(std::string_view text) { return *ParseIP(text); }

// An empty mask leaves netmask unset, and broadcast targeting skips such addresses.
InterfaceAddr Addr(std::string_view ip, std::string_view mask = "") {
  InterfaceAddr a{V4(ip), std::nullopt};
  if (!mask.empty()) a.netmask = V4(mask);
  return a;
}

// Builds an up, running Ethernet interface with a fixed 6-byte hardware address, which each test
// then adjusts.
NetInterface Ether(std::string name, std::string driver, std::vector<InterfaceAddr> addrs = {}) {
  NetInterface n;
  n.name = std::move(name);
  n.link_type = platform::kLinkEthernet;
  n.up = n.running = true;
  n.operstate = "up";
  n.driver = std::move(driver);
  n.hwaddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  n.addrs = std::move(addrs);
  return n;
}

NetInterface Loop() {
  NetInterface n;
  n.name = "lo";
  n.link_type = platform::kLinkLoopback;
  n.up = n.running = n.loopback = true;
  n.operstate = "unknown";
  n.addrs = {Addr("127.0.0.1", "255.0.0.0"), InterfaceAddr{*ParseIP("::1"), std::nullopt}};
  return n;
}

TEST(AdaptersOf, ClassifiesInterfaces) {
  NetInterface wifi = Ether("wlp2s0", "iwlwifi", {Addr("192.168.1.5", "255.255.255.0")});
  wifi.wireless = true;
  NetInterface tap = Ether("Velkaro", "tun");
  tap.tap = true;
  tap.operstate = "down";
  tap.running = false;
  NetInterface bt = Ether("bnep0", "bnep");
  bt.devtype = "bluetooth";
  NetInterface virt = Ether("vnet0", "Virtual NIC");
  NetInterface vpn = Ether("tap-vpn", "TAP-Windows-like");
  NetInterface nocarrier = Ether("enx1", "cdc_ether");
  nocarrier.operstate = "unknown";  // driver without carrier reporting, running
  NetInterface tun;                 // IP tunnels have no Ethernet link
  tun.name = "tun0";
  tun.link_type = 65534;
  tun.up = true;
  // An IPv6 address first: the adapter's IP is still its first IPv4 one.
  NetInterface eth = Ether("enp3s0", "r8169",
                           {InterfaceAddr{*ParseIP("fe80::1"), std::nullopt},
                            Addr("169.254.10.20", "255.255.0.0"), Addr("10.0.0.2", "255.0.0.0")});
  eth.hwaddr = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 1, 2, 3, 4};  // longer than 8 bytes

  // Nine interfaces go in and seven adapters come out. The loopback and the non-Ethernet tunnel
  // are dropped, and the rest keep input order.
  std::vector<NetInterface> ifaces{Loop(), eth, wifi, tap, bt, virt, vpn, nocarrier, tun};
  auto list = AdaptersOf(ifaces);

  struct Want {
    std::string name, desc, ip;
    bool up, loopback, wired;
  };
  std::vector<Want> want{
      {"enp3s0", "r8169", "169.254.10.20", true, false, true},
      {"wlp2s0", "iwlwifi", "192.168.1.5", true, false, false},
      {"Velkaro", "TAP", "", false, true, false},
      {"bnep0", "bnep", "", true, false, false},
      {"vnet0", "Virtual NIC", "", true, false, false},
      {"tap-vpn", "TAP-Windows-like", "", true, false, false},
      {"enx1", "cdc_ether", "", true, false, true},
  };
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].Name, want[i].name);
    // GUID equals the interface name.
    EXPECT_EQ(list[i].GUID, want[i].name);
    EXPECT_EQ(list[i].Desc, want[i].desc);
    EXPECT_EQ(list[i].IP, want[i].ip);
    EXPECT_EQ(list[i].Up, want[i].up);
    EXPECT_EQ(list[i].Loopback, want[i].loopback);
    EXPECT_EQ(list[i].Wired, want[i].wired);
  }
  // Hardware addresses are cut to 8 bytes, so the 10-byte address gives eight colon-separated
  // lowercase hex pairs.
  EXPECT_EQ(list[0].MAC, "aa:bb:cc:dd:ee:ff:01:02");
  EXPECT_EQ(list[0].HWAddr.size(), 8u);
  EXPECT_EQ(list[1].MAC, "00:1a:2b:3c:4d:5e");
}

TEST(AdaptersOf, NoHardwareAddressGivesEmptyMAC) {
  NetInterface n = Ether("eth9", "dummy");
  n.hwaddr.clear();
  auto list = AdaptersOf(std::vector{n});
  ASSERT_EQ(list.size(), 1u);
  // An empty hardware address gives an empty MAC rather than a string of separators.
  EXPECT_EQ(list[0].MAC, "");
  EXPECT_THAT(list[0].HWAddr, IsEmpty());
}

Adapter Make(std::string guid, std::string name, std::string ip, bool wired = true, bool up = true,
             bool loopback = false) {
  Adapter a;
  a.GUID = std::move(guid);
  a.Name = std::move(name);
  a.IP = std::move(ip);
  a.Wired = wired;
  a.Up = up;
  a.Loopback = loopback;
  return a;
}

TEST(FindIn, MatchesGUIDIgnoringCaseNameExactlyAndIP) {
  std::vector<Adapter> list{Make("{AB-CD}", "Ethernet 2", "10.0.0.5"), Make("{EF-01}", "Car", "")};
  struct Case {
    std::string key;
    std::string want_name;  // empty: not found
  } cases[] = {
      {"{ab-cd}", "Ethernet 2"},
      {"{AB-CD}", "Ethernet 2"},
      {"Car", "Car"},
      {"car", ""},
      {"10.0.0.5", "Ethernet 2"},
      {"", ""},
      {"10.0.0.6", ""},
  };
  // A key matches a GUID case-insensitively, a name case-sensitively, or an IP. An empty or
  // unmatched key yields the not-found error that quotes the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = FindIn(list, c.key);
    if (c.want_name.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "сетевая карта \"" + c.key + "\" не найдена");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Name, c.want_name);
    }
  }
}

constexpr std::string_view kChoose =
    "выберите в настройках сетевую карту, к которой подключена машина";

TEST(CarAdapterIn, PicksTheOnlyCabledLinkLocalAdapter) {
  struct Case {
    std::string what;
    std::vector<Adapter> list;
    std::string adapter, bind;
    std::string want;  // adapter name, or the error text
  } cases[] = {
      {"dhcp and link-local",
       {Make("a", "office", "192.168.0.7"), Make("b", "car", "169.254.3.4")},
       "",
       "",
       "car"},
      {"two link-local",
       {Make("a", "one", "169.254.1.1"), Make("b", "two", "169.254.2.2")},
       "",
       "",
       std::string(kChoose)},
      {"link-local but down",
       {Make("a", "car", "169.254.3.4", true, false)},
       "",
       "",
       std::string(kChoose)},
      {"link-local on wifi",
       {Make("a", "wifi", "169.254.3.4", false)},
       "",
       "",
       std::string(kChoose)},
      {"prefix must be exact", {Make("a", "x", "169.2540.1.1")}, "", "", std::string(kChoose)},
      {"none at all", {}, "", "", std::string(kChoose)},
      {"configured adapter wins",
       {Make("a", "one", "169.254.1.1"), Make("b", "two", "169.254.2.2")},
       "two",
       "169.254.1.1",
       "two"},
      {"bind address picks by IP",
       {Make("a", "one", "169.254.1.1"), Make("b", "two", "169.254.2.2")},
       "",
       "169.254.2.2",
       "two"},
      {"configured adapter missing",
       {Make("a", "one", "169.254.1.1")},
       "zz",
       "",
       "сетевая карта \"zz\" не найдена"},
  };
  // With no adapter or bind address configured, the pick is the single Up, wired adapter whose IP
  // starts with "169.254."; none or several such adapters give kChoose. A configured name beats
  // the bind address and, when absent, fails with FindIn's error. Otherwise a bind address picks
  // by IP. "169.2540.1.1" shows that the prefix includes the dot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = CarAdapterIn(c.list, c.adapter, c.bind);
    EXPECT_EQ(got ? got->Name : got.error().Message(), c.want);
  }
}

TEST(LoopbackAdapterIn, PrefersTheOwnTapWhereverItIs) {
  auto tap = [](std::string name) { return Make(name, name, "", false, true, true); };
  struct Case {
    std::string what;
    std::vector<Adapter> list;
    std::string adapter;
    std::string want;
  } cases[] = {
      {"own last", {Make("e", "eth0", "1.2.3.4"), tap("tap0"), tap("Velkaro")}, "", "Velkaro"},
      {"own first", {tap("Velkaro"), tap("tap0")}, "", "Velkaro"},
      {"name is exact", {tap("tap0"), tap("velkaro")}, "", "tap0"},
      {"configured", {tap("Velkaro"), tap("tap0")}, "tap0", "tap0"},
      {"none",
       {Make("e", "eth0", "1.2.3.4")},
       "",
       "не найден адаптер Loopback (TAP): установите драйверы"},
  };
  // The adapter named exactly Velkaro is chosen wherever it sits in the list. Without it, tap0,
  // the first entry, is taken, since "velkaro" differs in case. A configured name overrides both,
  // and a list with no loopback adapter gives the driver error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = LoopbackAdapterIn(c.list, c.adapter);
    EXPECT_EQ(got ? got->Name : got.error().Message(), c.want);
  }
}

std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(BroadcastTargetsOf, LimitedThenDirectedBroadcasts) {
  NetInterface car = Ether("car", "r8169",
                           {Addr("169.254.10.20", "255.255.0.0"), Addr("10.1.2.3", "255.255.255.0"),
                            InterfaceAddr{*ParseIP("fe80::2"), *ParseIP("ffff:ffff:ffff:ffff::")},
                            Addr("10.1.2.9", "255.255.255.0"),  // same subnet: listed once
                            Addr("172.16.0.1")});               // no netmask: skipped
  NetInterface down = Ether("down", "e1000e", {Addr("192.168.5.1", "255.255.255.0")});
  down.up = false;
  NetInterface mapped = Ether("m", "e1000e");
  mapped.addrs = {
      InterfaceAddr{*ParseIP("::ffff:192.168.7.1"), *ParseIP("::ffff:255.255.255.128")}};
  std::vector<NetInterface> ifaces{Loop(), car, down, mapped};

  EXPECT_THAT(Texts(BroadcastTargetsOf(ifaces, std::nullopt)),
              ElementsAre("255.255.255.255", "169.254.255.255", "10.1.2.255", "192.168.7.127"));
  // A bind address keeps only the broadcast of that address, not the other subnets on its
  // interface.
  EXPECT_THAT(Texts(BroadcastTargetsOf(ifaces, V4("169.254.10.20"))),
              ElementsAre("255.255.255.255", "169.254.255.255"));
  // A bind address that no interface holds leaves only the limited broadcast.
  EXPECT_THAT(Texts(BroadcastTargetsOf(ifaces, V4("192.168.5.1"))), ElementsAre("255.255.255.255"));
  // With no interfaces, only the limited broadcast remains.
  EXPECT_THAT(Texts(BroadcastTargetsOf({}, std::nullopt)), ElementsAre("255.255.255.255"));
}

TEST(LocalIPv4sOf, EveryIPv4IncludingLoopbackAndMapped) {
  NetInterface eth = Ether("eth0", "r8169", {Addr("10.0.0.2", "255.0.0.0")});
  eth.addrs.push_back(InterfaceAddr{*ParseIP("::ffff:10.0.0.3"), std::nullopt});
  eth.addrs.push_back(InterfaceAddr{*ParseIP("2001:db8::1"), std::nullopt});
  eth.up = false;  // down interfaces still own their addresses
  std::vector<NetInterface> ifaces{Loop(), eth};
  EXPECT_THAT(LocalIPv4sOf(ifaces), ElementsAre("10.0.0.2", "10.0.0.3", "127.0.0.1"));
}

TEST(AdapterLines, ColumnsOfTheAdaptersListing) {
  Adapter a = Make("enp3s0", "enp3s0", "169.254.10.20");
  a.MAC = "00:1a:2b:3c:4d:5e";
  a.Desc = "r8169";
  Adapter b = Make("a-rather-long-interface-name", "a-rather-long-interface-name", "");
  b.Desc = "TAP";
  // The columns are name, IP and MAC, then GUID and description. A name longer than its column is
  // not cut, and an empty IP or MAC leaves a blank column.
  EXPECT_EQ(AdapterLines(std::vector{a, b}),
            "enp3s0                   169.254.10.20   00:1a:2b:3c:4d:5e  enp3s0  r8169\n"
            "a-rather-long-interface-name                   a-rather-long-interface-name  TAP\n");
  EXPECT_EQ(AdapterLines({}), "");
}

TEST(AdapterJSON, KeysAndOrder) {
  Adapter a = Make("g", "n", "1.2.3.4", true, false, false);
  a.Desc = "d";
  a.MAC = "m";
  a.HWAddr = {1, 2};
  // Keys come in a fixed order, and HWAddr is not serialized.
  EXPECT_EQ(DumpJSON(ToJSON(a)),
            R"({"guid":"g","name":"n","desc":"d","ip":"1.2.3.4","mac":"m","up":false,)"
            R"("loopback":false,"wired":true})");
  // Implicit conversion to Json must give the same value as ToJSON.
  Json j = a;
  EXPECT_EQ(j, ToJSON(a));
}

// The real system: enumeration must work here and see at least the software loopback.
TEST(ThisComputer, EnumeratesInterfaces) {
  auto ifaces = platform::Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Message();
  bool saw_lo = false;
  for (const auto& nif : *ifaces) {
    if (nif.loopback) saw_lo = true;
    EXPECT_FALSE(nif.name.empty());
  }
  EXPECT_TRUE(saw_lo);
  // LocalIPv4s, List and BroadcastTargets are the system-backed counterparts of the pure
  // functions. They are checked only loosely: loopback present, hardware addresses at most 8
  // bytes, and the limited broadcast first.
  EXPECT_TRUE(LocalIPv4s().contains("127.0.0.1"));
  for (const auto& a : List()) {
    EXPECT_FALSE(a.Name.empty());
    EXPECT_LE(a.HWAddr.size(), 8u);
  }
  auto targets = BroadcastTargets(std::nullopt);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0].String(), "255.255.255.255");
}

// Root may open ICMP sockets. Otherwise the kernel allows an unprivileged ICMP datagram socket
// only to permitted groups, which trying to open one reveals.
bool IcmpAllowed() {
  if (::geteuid() == 0) return true;
  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(Ping, LoopbackAnswers) {
  if (!IcmpAllowed()) GTEST_SKIP() << "no ICMP socket for this user (net.ipv4.ping_group_range)";
  using namespace std::chrono_literals;
  // The source may be absent or given as text, including an empty string, and a successful ping
  // must report a positive round-trip time.
  auto r = Ping(std::nullopt, V4("127.0.0.1"), 1s);
  EXPECT_TRUE(r.ok);
  EXPECT_GT(r.rtt, Duration::zero());
  EXPECT_TRUE(Ping("127.0.0.1", "127.0.0.1", 1s).ok);
  // Concurrent pings from one process must each see their own reply.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four pings run at once in one process and all must succeed, so each must match its own reply
  // rather than another thread's.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (Ping("", "127.0.0.1", 1s).ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(Ping, FailsWithoutSendingForUnusableAddresses) {
  using namespace std::chrono_literals;
  struct Case {
    std::string source, dest;
  } cases[] = {
      {"", "::1"},                // IPv6 destination
      {"", "not an address"},     // garbage
      {"", ""},                   //
      {"nope", "127.0.0.1"},      // garbage source
      {"::1", "127.0.0.1"},       // IPv6 source for an IPv4 echo
      {"192.0.2.1", "127.0.0.1"}  // source that is not ours: bind fails
  };
  // Each unusable address fails without a round trip, so ok is false and rtt stays zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.dest);
    auto r = Ping(c.source, c.dest, 200ms);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rtt, Duration::zero());
  }
}

}  // namespace
}  // namespace velkaro::netdev
