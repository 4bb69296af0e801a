// Socket addresses: an IP address with a port. Host:port texts are split and joined with
// SplitHostPort / JoinHostPort of base/addr.h, which this header brings into velkaro::net.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/error.h"

namespace velkaro::net {

using velkaro::IP;
using velkaro::JoinHostPort;
using velkaro::ParseIP;
using velkaro::SplitHostPort;

// An IPv4 or IPv6 address with a port; a value type, any thread.
struct SocketAddr {
  IP ip;
  std::uint16_t port = 0;
  // Interface index of an IPv6 link-local address ("fe80::1%eth0"); 0 for none.
  std::uint32_t scope_id = 0;

  // "192.168.0.10:13400", "[::1]:13500", "[fe80::1%eth0]:13400".
  std::string String() const;
  // The host part of String(): the address with its zone, without brackets.
  std::string HostString() const;

  // An IP literal (IPv6 optionally with a zone "%name" or "%index") and a numeric port:
  // "127.0.0.1:13400", "[::1]:0". Host names are not looked up.
  static Result<SocketAddr> Parse(std::string_view hostport);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// A decimal port 0..65535. Errors like "invalid port \"x\"".
Result<std::uint16_t> ParsePort(std::string_view port);

}  // namespace velkaro::net
