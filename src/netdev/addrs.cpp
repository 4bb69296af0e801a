/*
 * Answers address questions about this computer by filtering the interface list from
 * platform::Interfaces. The ...Of forms take a given list, and the short forms fetch the live one
 * and fall back when it cannot be read. Broadcast targets always begin with the limited broadcast
 * address. Ping parses address texts before handing one ICMP echo to the platform layer.
 */
#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "netdev/netdev.h"

namespace velkaro::netdev {
namespace {

constexpr std::string_view kPingPayload = "velkaro ping";

IP LimitedBroadcast() { return IP::FromV4(255, 255, 255, 255); }

}  // namespace

std::set<std::string> LocalIPv4sOf(std::span<const platform::NetInterface> ifaces) {
  std::set<std::string> out;
  for (const auto& nif : ifaces) {
    for (const auto& addr : nif.addrs) {
      if (addr.ip.Is4()) out.insert(addr.ip.String());
    }
  }
  return out;
}

std::set<std::string> LocalIPv4s() {
  auto ifaces = platform::Interfaces();
  // When the interface list cannot be read, the result is an empty set, not an error.
  if (!ifaces) return {};
  return LocalIPv4sOf(*ifaces);
}

std::vector<IP> BroadcastTargetsOf(std::span<const platform::NetInterface> ifaces,
                                   const std::optional<IP>& bind) {
  // The limited broadcast goes first, so the list is never empty, even with no usable interface.
  std::vector<IP> out{LimitedBroadcast()};
  for (const auto& nif : ifaces) {
    if (!nif.up || nif.loopback) continue;
    for (const auto& addr : nif.addrs) {
      if (!addr.ip.Is4() || !addr.netmask) continue;
      // With a bind address, only the subnet holding exactly that address is kept.
      if (bind && addr.ip != *bind) continue;
      // IPv4 masks may come in either form; the last four bytes are the IPv4 mask in both.
      const auto& mask = addr.netmask->bytes;
      const auto ip = addr.ip.V4();
      IP bcast = IP::FromV4(static_cast<std::uint8_t>(ip[0] | ~mask[12]),
                            static_cast<std::uint8_t>(ip[1] | ~mask[13]),
                            static_cast<std::uint8_t>(ip[2] | ~mask[14]),
                            static_cast<std::uint8_t>(ip[3] | ~mask[15]));
      // Two addresses on one subnet give the same broadcast address, and it is added only once.
      if (std::find(out.begin(), out.end(), bcast) == out.end()) out.push_back(bcast);
    }
  }
  return out;
}

std::vector<IP> BroadcastTargets(const std::optional<IP>& bind) {
  auto ifaces = platform::Interfaces();
  // Unlike LocalIPv4s, a failed listing still yields the limited broadcast.
  if (!ifaces) return {LimitedBroadcast()};
  return BroadcastTargetsOf(*ifaces, bind);
}

void PrintLocalIPs() {
  for (const auto& ip : LocalIPv4s()) Log("    {}", ip);
}

PingResult Ping(const std::optional<IP>& source, const IP& dest, Duration timeout) {
  if (!dest.Is4()) return {};
  auto echo = platform::IcmpEcho(source, dest, kPingPayload, timeout);
  return PingResult{echo.rtt, echo.ok};
}

PingResult Ping(std::string_view source, std::string_view dest, Duration timeout) {
  std::optional<IP> src;
  if (!source.empty()) {
    src = ParseIP(source);
    // A non-empty source that does not parse fails the ping instead of falling back to any
    // address.
    if (!src) return {};
  }
  auto dst = ParseIP(dest);
  if (!dst) return {};
  return Ping(src, *dst, timeout);
}

}  // namespace velkaro::netdev
