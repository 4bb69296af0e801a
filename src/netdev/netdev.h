// Network devices of this computer: adapters, local addresses, broadcast targets and ping.
//
// Rule of src/netdev: answers questions about the computer's network for the vehicle
// endpoints, the driver manager and the desktop application. Depends on src/base and
// src/platform only (the OS facts come from platform/netif.h); never includes src/net or
// anything above it. The selection rules are plain functions over given lists (the ...Of / ...In
// forms), so they can be checked with made-up interfaces; the short forms read this computer.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/netif.h"

namespace velkaro::netdev {

// One Ethernet or Wi-Fi adapter. GUID and Name are both the interface name on this system.
struct Adapter {
  std::string GUID;
  std::string Name;
  std::string Desc;  // the kernel driver ("r8169", "iwlwifi"), or "TAP" for TAP devices
  std::string IP;    // first IPv4 address in dotted form; empty when none
  std::string MAC;   // "00:1a:2b:3c:4d:5e"; empty when the adapter has no hardware address
  bool Up = false;
  bool Loopback = false;             // the TAP device the diag-side bridge injects frames into
  bool Wired = false;                // a cabled Ethernet adapter
  std::vector<std::uint8_t> HWAddr;  // at most 8 bytes; not serialised
};

// {"guid","name","desc","ip","mac","up","loopback","wired"}, in that order.
Json ToJSON(const Adapter& a);
inline void to_json(Json& j, const Adapter& a) { j = ToJSON(a); }

// The Ethernet and Wi-Fi adapters in interface order; empty when the system cannot be asked.
std::vector<Adapter> List();
std::vector<Adapter> AdaptersOf(std::span<const platform::NetInterface> ifaces);

// The first adapter whose GUID equals `key` ignoring case, whose Name equals it exactly, or
// whose IP equals it. Error "сетевая карта "key" не найдена".
Result<Adapter> Find(std::string_view key);
Result<Adapter> FindIn(std::span<const Adapter> adapters, std::string_view key);

// The adapter cabled to the vehicle: the configured one, else the one holding the bind
// address, else the only wired adapter that is up with a link-local (169.254.x.x) address.
Result<Adapter> CarAdapter(std::string_view adapter, std::string_view bind);
Result<Adapter> CarAdapterIn(std::span<const Adapter> adapters, std::string_view adapter,
                             std::string_view bind);

// The TAP adapter of the diag-side bridge: the configured one, else the TAP adapter named
// "Velkaro", else the first TAP adapter.
Result<Adapter> LoopbackAdapter(std::string_view adapter);
Result<Adapter> LoopbackAdapterIn(std::span<const Adapter> adapters, std::string_view adapter);

// Dotted texts of every IPv4 address of this computer, loopback included.
std::set<std::string> LocalIPv4s();
std::set<std::string> LocalIPv4sOf(std::span<const platform::NetInterface> ifaces);

// 255.255.255.255, then the directed broadcast address of every IPv4 subnet of an interface
// that is up and not loopback (only the subnet of `bind` when given), each once.
std::vector<IP> BroadcastTargets(const std::optional<IP>& bind);
std::vector<IP> BroadcastTargetsOf(std::span<const platform::NetInterface> ifaces,
                                   const std::optional<IP>& bind);

// Logs "    <address>" for every address of LocalIPv4s.
void PrintLocalIPs();

// The `adapters` listing: one "%-24s %-15s %s  %s  %s\n" line (Name, IP, MAC, GUID, Desc) per
// adapter.
std::string AdapterLines(std::span<const Adapter> adapters);
// Writes AdapterLines(List()) to `out`.
void PrintAdapters(std::FILE* out);

struct PingResult {
  Duration rtt{};  // never zero when ok
  bool ok = false;
};

// One ICMP echo ("velkaro ping") to the IPv4 address `dest` from `source` (any when none).
// Never an error: anything that goes wrong, an IPv6 destination included, is !ok.
PingResult Ping(const std::optional<IP>& source, const IP& dest, Duration timeout);
// The same with address texts; an empty `source` means any, an unparsable one fails.
PingResult Ping(std::string_view source, std::string_view dest, Duration timeout);

}  // namespace velkaro::netdev
