// Raw facts about this computer's network interfaces, and ICMP echo.
//
// This layer reports what the system says and decides nothing: which interface counts as a
// cabled adapter, a loopback (TAP) adapter or a broadcast target is the business of src/netdev,
// which can then be tested with made-up interface lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"

namespace velkaro::platform {

// One address of an interface.
struct InterfaceAddr {
  IP ip;
  // The netmask when the system reports one (IPv4 masks in their mapped form, like `ip`).
  std::optional<IP> netmask;
};

// Link types of /sys/class/net/<if>/type (ARPHRD_*) that callers look at.
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkLoopback = 772;

struct NetInterface {
  std::string name;       // the system name, "eth0"
  unsigned index = 0;     // interface index
  int link_type = -1;     // ARPHRD_* link type; -1 when unknown
  bool up = false;        // administratively up (IFF_UP)
  bool running = false;   // IFF_RUNNING
  bool loopback = false;  // IFF_LOOPBACK
  std::string operstate;  // "up", "down", "unknown", "dormant", ... ; empty when unreadable
  std::string driver;     // kernel driver name ("r8169", "veth"); empty when unknown
  std::string devtype;    // DEVTYPE of the device ("wlan", "bluetooth", "bridge"); often empty
  bool wireless = false;  // has wireless extensions or an 802.11 PHY
  bool tap = false;       // a TUN/TAP device in TAP mode
  std::vector<std::uint8_t> hwaddr;  // link-layer address as the system reports it
  std::vector<InterfaceAddr> addrs;  // in the order the system reports them
};

// Every interface of this computer, ordered by interface index. Any thread.
Result<std::vector<NetInterface>> Interfaces();

struct EchoResult {
  bool ok = false;
  Duration rtt{};  // round trip of a successful echo; never zero then
};

// One ICMP echo request carrying `payload` to the IPv4 address `dest`, sent from `source` when
// given, and the wait for its reply until `timeout` passes. Uses an unprivileged ICMP datagram
// socket, or a raw socket when running as root (or when datagram sockets are not allowed but
// the executable holds cap_net_raw). Failure of any kind is just !ok. Any thread.
EchoResult IcmpEcho(const std::optional<IP>& source, const IP& dest, std::string_view payload,
                    Duration timeout);

}  // namespace velkaro::platform
