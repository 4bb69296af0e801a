// Host, port and IP address texts, parsed the way every part of the program expects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velkaro {

// Splits "host:port", "[v6]:port" or ":port". Errors name the address: "address x: missing
// port in address", "too many colons in address", "missing ']' in address", ...
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address: IPv4 addresses are held in their IPv4-mapped IPv6 form.
struct IP {
  std::array<std::uint8_t, 16> bytes{};

  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  // The four IPv4 bytes; only meaningful when Is4().
  std::array<std::uint8_t, 4> V4() const;
  // Dotted form for IPv4, RFC 5952 form for IPv6.
  std::string String() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  // RFC 1918 / RFC 4193 private ranges.
  bool IsPrivate() const;
  bool IsUnspecified() const;

  static IP FromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  friend bool operator==(const IP&, const IP&) = default;
};

// Dotted IPv4 ("192.168.0.10", no leading zeros) or IPv6 text ("fe80::1", "::ffff:10.0.0.1");
// nullopt for anything else, zones included.
std::optional<IP> ParseIP(std::string_view text);

// True when `text` is an IPv4 address in dotted form or an IPv4-mapped IPv6 text.
bool IsIPv4Text(std::string_view text);

}  // namespace velkaro
