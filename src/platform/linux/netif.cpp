/*
 * Builds the list of network interfaces from getifaddrs, merging every entry of one interface,
 * alias labels included, into one record keyed by name. Link-layer entries supply the index and
 * hardware address. The other entries add IP addresses with their netmasks. Each record is then
 * completed from /sys/class/net, and the list is sorted by interface index.
 */
#include "platform/netif.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

namespace velkaro::platform {
namespace {

namespace fs = std::filesystem;

// IPv4 bytes are read in the network order held in sin_addr, and IPv6 copies all 16 bytes. Null
// and other families give nothing.
std::optional<IP> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    return IP::FromV4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IP ip;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// The first line of a small sysfs file, without its line feed; empty when unreadable.
std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  // A missing file and an empty first line both read as empty.
  if (!in || !std::getline(in, line)) return {};
  return line;
}

std::optional<long> ReadNumber(const fs::path& path) {
  std::string text = ReadLine(path);
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, hex with 0x and octal with a leading 0, so "0x1002" gives 4098.
  long v = std::strtol(text.c_str(), &end, 0);  // base 0: tun_flags is written as "0x1002"
  // Text after the digits is accepted; only an overflow or a line with no digits fails.
  if (errno != 0 || end == text.c_str()) return std::nullopt;
  return v;
}

std::string UeventValue(const fs::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Lines have the form KEY=value, and the '=' check stops DEVTYPE from matching a longer key
    // such as DEVTYPEX.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// The driver of interfaces without a bus device (veth, bridge, dummy) is known only to
// ethtool's driver query.
std::string EthtoolDriver(const std::string& name) {
  // ifr_name holds IFNAMSIZ bytes including the terminating zero, so longer names are refused. The
  // zeroed ifreq keeps the copied name terminated.
  if (name.size() >= IFNAMSIZ) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  std::string driver;
  // Any ioctl failure leaves the driver empty.
  if (::ioctl(fd, SIOCETHTOOL, &req) == 0) {
    // The driver array need not end with a zero, so strnlen bounds its length.
    driver.assign(info.driver, strnlen(info.driver, sizeof(info.driver)));
  }
  ::close(fd);
  return driver;
}

// Names come from the kernel, which forbids '/' in them; refuse anything that could leave
// /sys/class/net all the same.
bool SafeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void FillFromSysfs(NetInterface& nif) {
  // A refused name leaves every sysfs field at its default.
  if (!SafeName(nif.name)) return;
  const fs::path dir = fs::path("/sys/class/net") / nif.name;
  if (auto type = ReadNumber(dir / "type")) nif.link_type = static_cast<int>(*type);
  nif.operstate = ReadLine(dir / "operstate");
  std::error_code ec;
  // Either a wireless or a phy80211 entry marks a Wi-Fi interface, and an error counts as absent.
  nif.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
  // Only TUN/TAP devices have tun_flags; the IFF_TAP bit separates TAP from TUN.
  if (auto flags = ReadNumber(dir / "tun_flags")) nif.tap = (*flags & IFF_TAP) != 0;
  nif.devtype = UeventValue(dir / "uevent", "DEVTYPE");
  // The driver name is the last component of the device's driver link. Interfaces without a bus
  // device fall through to the ethtool query.
  fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec) nif.driver = driver.filename().string();
  if (nif.driver.empty()) nif.driver = EthtoolDriver(nif.name);
}

}  // namespace

Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(Errorf("getifaddrs: {}", std::strerror(errno)));
  }
  std::map<std::string, NetInterface> by_name;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // IPv4 alias labels ("eth0:1") belong to their interface.
    std::string name = ifa->ifa_name;
    // An alias label such as eth0:1 is cut to eth0, so its address joins that interface.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    NetInterface& nif = by_name[name];
    nif.name = name;
    // Every entry of an interface rewrites these flags, so the last entry's flags remain.
    nif.up = (ifa->ifa_flags & IFF_UP) != 0;
    nif.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
    nif.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      nif.index = static_cast<unsigned>(ll->sll_ifindex);
      // The length is capped at the size of sll_addr, so the copy never reads past the array.
      std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      nif.hwaddr.assign(ll->sll_addr, ll->sll_addr + n);
      continue;
    }
    if (auto ip = FromSockaddr(ifa->ifa_addr)) {
      nif.addrs.push_back(InterfaceAddr{*ip, FromSockaddr(ifa->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);

  std::vector<NetInterface> out;
  out.reserve(by_name.size());
  for (auto& [name, nif] : by_name) {
    // Interfaces without a link-layer entry get their index from if_nametoindex, which gives 0 for
    // an unknown name.
    if (nif.index == 0) nif.index = ::if_nametoindex(name.c_str());
    FillFromSysfs(nif);
    out.push_back(std::move(nif));
  }
  // The map yields name order; the stable sort orders by index and keeps name order among equal
  // indexes.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace velkaro::platform
