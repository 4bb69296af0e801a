/*
 * Formats and parses socket addresses. HostString adds an IPv6 zone, and String joins the host
 * with the port. Parse splits host:port, checks the port with ParsePort, then parses the IP and an
 * optional zone given as an interface index or name.
 */
#include "net/addr.h"

#include <net/if.h>

#include <charconv>

#include "base/format.h"

namespace velkaro::net {

std::string SocketAddr::HostString() const {
  std::string host = ip.String();
  // Only a non-IPv4 address with a scope gets a zone: the interface name when one exists,
  // otherwise the number, e.g. "fe80::1%7".
  if (scope_id != 0 && !ip.Is4()) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(scope_id, name) != nullptr) {
      host += '%';
      host += name;
    } else {
      host += '%' + std::to_string(scope_id);
    }
  }
  return host;
}

std::string SocketAddr::String() const { return JoinHostPort(HostString(), std::to_string(port)); }

Result<std::uint16_t> ParsePort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Rejects empty text, non-digits, trailing text and values above 65535, e.g. "80x" and "65536".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(Errorf("invalid port {}", Quote(port)));
  }
  return static_cast<std::uint16_t>(value);
}

Result<SocketAddr> SocketAddr::Parse(std::string_view hostport) {
  auto split = SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  auto& [host, port_text] = *split;
  auto port = ParsePort(port_text);
  if (!port) return Fail(port.error());
  SocketAddr addr;
  addr.port = *port;
  std::string_view ip_text = host;
  std::string_view zone;
  if (auto pct = ip_text.find('%'); pct != std::string_view::npos) {
    zone = ip_text.substr(pct + 1);
    ip_text = ip_text.substr(0, pct);
  }
  auto ip = ParseIP(ip_text);
  if (!ip || (!zone.empty() && ip->Is4())) {
    return Fail(Errorf("address {}: not an IP address", hostport));
  }
  addr.ip = *ip;
  if (!zone.empty()) {
    unsigned index = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    // A numeric zone is used as the index directly; any other zone is looked up as a name, where 0
    // means no such interface.
    if (ec == std::errc() && end == zone.data() + zone.size()) {
      addr.scope_id = index;
    } else {
      addr.scope_id = if_nametoindex(std::string(zone).c_str());
      if (addr.scope_id == 0) return Fail(Errorf("address {}: unknown zone", hostport));
    }
  }
  return addr;
}

}  // namespace velkaro::net
