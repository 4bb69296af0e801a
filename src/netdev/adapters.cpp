/*
 * Turns the platform's network interface list into Adapter records and chooses the adapter for the
 * vehicle link and the TAP loopback. AdaptersOf keeps Ethernet-type interfaces that are not the
 * software loopback and marks each as up, TAP or wired; List reads the live list on every call.
 * FindIn looks an adapter up by key, CarAdapterIn picks the only wired, up adapter with a
 * link-local address, and LoopbackAdapterIn prefers the TAP interface named kOwnLoopbackName. The
 * functions ending in In work on a given list; the others call List first.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "netdev/netdev.h"

namespace velkaro::netdev {
namespace {

// Texts shown to the user.
constexpr std::string_view kChooseCarAdapter =
    "выберите в настройках сетевую карту, к которой подключена машина";
constexpr std::string_view kNoLoopback = "не найден адаптер Loopback (TAP): установите драйверы";

// The name the driver manager gives the TAP interface it creates.
constexpr std::string_view kOwnLoopbackName = "Velkaro";
// Vehicles hand the laptop a link-local address on their diagnostic network.
constexpr std::string_view kLinkLocalPrefix = "169.254.";
// HWAddr keeps at most this many bytes of the hardware address.
constexpr std::size_t kMaxHWAddr = 8;

// ASCII letters only; other bytes, such as Cyrillic in UTF-8, pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// E.g. bytes 00 1A 2B give "00:1a:2b"; an empty address gives an empty string.
std::string MACText(std::span<const std::uint8_t> hw) {
  std::string out;
  for (std::size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

// Adapters whose driver says they are not a cable to a vehicle.
bool LooksVirtual(std::string_view desc) {
  const std::string lower = Lower(desc);
  // Substring match on the lowercased description, so "Virtual Ethernet" counts as virtual.
  for (std::string_view word : {"bluetooth", "virtual", "vpn", "tap-"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsUp(const platform::NetInterface& nif) {
  // Drivers without carrier reporting leave operstate "unknown"; IFF_RUNNING then tells.
  return nif.operstate == "up" || (nif.operstate == "unknown" && nif.running);
}

Error NotFound(std::string_view key) { return Errorf("сетевая карта {} не найдена", Quote(key)); }

}  // namespace

Json ToJSON(const Adapter& a) {
  Json j = Json::object();
  j["guid"] = a.GUID;
  j["name"] = a.Name;
  j["desc"] = a.Desc;
  j["ip"] = a.IP;
  j["mac"] = a.MAC;
  j["up"] = a.Up;
  j["loopback"] = a.Loopback;
  j["wired"] = a.Wired;
  return j;
}

std::vector<Adapter> AdaptersOf(std::span<const platform::NetInterface> ifaces) {
  std::vector<Adapter> out;
  for (const auto& nif : ifaces) {
    // Ethernet and Wi-Fi share the Ethernet link type; the software loopback, tunnels and
    // point-to-point links have others.
    if (nif.link_type != platform::kLinkEthernet || nif.loopback) continue;
    Adapter a;
    // GUID and Name are both the interface name here, so a lookup by either matches.
    a.GUID = nif.name;
    a.Name = nif.name;
    a.Desc = nif.tap ? "TAP" : nif.driver;
    a.Up = IsUp(nif);
    a.Loopback = nif.tap;
    const bool wireless = nif.wireless || nif.devtype == "wlan";
    // Bluetooth PAN and mobile modems present themselves as Ethernet too.
    const bool not_cable = nif.devtype == "bluetooth" || nif.devtype == "wwan";
    // Wired leaves out wireless, Bluetooth and modem links, TAP devices and drivers that
    // LooksVirtual flags.
    a.Wired = !wireless && !not_cable && !a.Loopback && !LooksVirtual(a.Desc);
    const std::size_t n = std::min(nif.hwaddr.size(), kMaxHWAddr);
    a.HWAddr.assign(nif.hwaddr.begin(), nif.hwaddr.begin() + static_cast<std::ptrdiff_t>(n));
    a.MAC = MACText(a.HWAddr);
    // IP is the first IPv4 address in list order and stays empty when there is none.
    for (const auto& addr : nif.addrs) {
      if (addr.ip.Is4()) {
        a.IP = addr.ip.String();
        break;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Adapter> List() {
  auto ifaces = platform::Interfaces();
  // A platform error gives an empty list, so lookups report the adapter as not found.
  if (!ifaces) return {};
  return AdaptersOf(*ifaces);
}

Result<Adapter> FindIn(std::span<const Adapter> adapters, std::string_view key) {
  for (const auto& a : adapters) {
    // GUID compares case-insensitively, Name exactly, and IP only when the adapter has one; the
    // first match in list order wins.
    if (EqualFold(a.GUID, key) || a.Name == key || (!a.IP.empty() && a.IP == key)) return a;
  }
  return Fail(NotFound(key));
}

Result<Adapter> Find(std::string_view key) { return FindIn(List(), key); }

Result<Adapter> CarAdapterIn(std::span<const Adapter> adapters, std::string_view adapter,
                             std::string_view bind) {
  // An explicit adapter wins over bind; both go through FindIn and are not checked for being wired
  // or up.
  if (!adapter.empty()) return FindIn(adapters, adapter);
  if (!bind.empty()) return FindIn(adapters, bind);
  const Adapter* found = nullptr;
  for (const auto& a : adapters) {
    if (!a.Wired || !a.Up || !a.IP.starts_with(kLinkLocalPrefix)) continue;
    // Two candidates: guessing could bridge the office network instead of the vehicle.
    if (found != nullptr) return Fail(std::string(kChooseCarAdapter));
    found = &a;
  }
  // Zero candidates and two or more give the same message asking the user to choose.
  if (found == nullptr) return Fail(std::string(kChooseCarAdapter));
  return *found;
}

Result<Adapter> CarAdapter(std::string_view adapter, std::string_view bind) {
  return CarAdapterIn(List(), adapter, bind);
}

Result<Adapter> LoopbackAdapterIn(std::span<const Adapter> adapters, std::string_view adapter) {
  if (!adapter.empty()) return FindIn(adapters, adapter);
  const Adapter* first = nullptr;
  for (const auto& a : adapters) {
    if (!a.Loopback) continue;
    // The TAP interface named by the driver manager wins wherever it sits; otherwise the first TAP
    // in list order.
    if (a.Name == kOwnLoopbackName) return a;
    if (first == nullptr) first = &a;
  }
  if (first == nullptr) return Fail(std::string(kNoLoopback));
  return *first;
}

Result<Adapter> LoopbackAdapter(std::string_view adapter) {
  return LoopbackAdapterIn(List(), adapter);
}

std::string AdapterLines(std::span<const Adapter> adapters) {
  std::string out;
  for (const auto& a : adapters) {
    out += fmt::format("{:<24} {:<15} {}  {}  {}\n", a.Name, a.IP, a.MAC, a.GUID, a.Desc);
  }
  return out;
}

void PrintAdapters(std::FILE* out) {
  const std::string text = AdapterLines(List());
  std::fwrite(text.data(), 1, text.size(), out);
  // Flushed so the list appears at once on a buffered stream.
  std::fflush(out);
}

}  // namespace velkaro::netdev
