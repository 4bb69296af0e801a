/*
 * Parses and prints host:port texts and IP addresses. Both IPv4 and IPv6 text end up in one
 * 16-byte IP, with IPv4 stored behind the kV4Prefix bytes, so Is4, V4, String and the range tests
 * only check that prefix. ParseV6 hands an embedded dotted tail to ParseV4; the host:port
 * functions work on text alone.
 */
#include "base/addr.h"

#include <fmt/format.h>

#include <vector>

namespace velkaro {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Errorf("address {}: {}", addr, why);
}

// Accepts only four decimal parts of one to three digits, each at most 255, with nothing after
// them.
std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    // Reading up to four digits lets a fourth digit be seen and rejected by the n > 3 test below,
    // e.g. "1234.0.0.0".
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || v > 255) return std::nullopt;
    if (n > 1 && s[0] == '0') return std::nullopt;  // leading zeros are ambiguous (octal)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills groups from the front and records in `ellipsis` the byte offset where "::" stood; at the
// end the bytes after it move to the end and the gap is zeroed. Example "fe80::1": fe80 fills
// bytes 0-1, "::" sets ellipsis 2, 1 fills bytes 2-3 (i = 4), then bytes 2-3 move to 14-15 and
// bytes 2-13 become zero.
std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 5 && HexDigit(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexDigit(s[n]));
      ++n;
    }
    if (n == 0 || n > 4) return std::nullopt;
    // A dot after the hex digits means this group starts a dotted IPv4 tail, which ParseV4 reads
    // whole from the same position; it must land in bytes 12-15 unless "::" will shift it there.
    if (n < s.size() && s[n] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k)
        ip[i + static_cast<std::size_t>(k)] = (*v4)[static_cast<std::size_t>(k)];
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<std::uint8_t>(v >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A lone trailing colon is rejected; a second colon right after the separator marks "::".
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    std::size_t n = 16 - i;
    for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);) ip[j + n] = ip[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis);
         j < static_cast<std::size_t>(ellipsis) + n; ++j)
      ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// The port is whatever follows the last colon and may be empty. In the bracketed form the ']' must
// come right before that colon, so "[::1]:80" gives "::1" and "80"; without brackets the host may
// hold no colon, so "a:b:80" fails. `j` and `k` are where stray '[' and ']' are searched: past the
// opening and the closing bracket.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  std::size_t j = 0, k = 0;
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(hostport, "missing port in address"));
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, "missing port in address"));
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(AddrError(hostport, "too many colons in address"));
      return Fail(AddrError(hostport, "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // "::1" with "80" gives "[::1]:80", which SplitHostPort splits back.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IP::Is4() const {
  for (std::size_t i = 0; i < 12; ++i) {
    if (bytes[i] != kV4Prefix[i]) return false;
  }
  return true;
}

std::array<std::uint8_t, 4> IP::V4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

IP IP::FromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  for (std::size_t i = 0; i < 12; ++i) ip.bytes[i] = kV4Prefix[i];
  ip.bytes[12] = a, ip.bytes[13] = b, ip.bytes[14] = c, ip.bytes[15] = d;
  return ip;
}

// Example: fe80:0:0:0:0:0:0:1 has one zero run at groups 1-6, so the loop writes "fe80", then
// "::", skips to group 7 and, as the text already ends in ':', adds "1" without a separator:
// "fe80::1". Of equal runs the first wins, since only a longer one replaces it.
std::string IP::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return bytes[12] == 169 && bytes[13] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// IPv4: 10/8, 172.16/12 and 192.168/16; IPv6: fc00::/7.
bool IP::IsPrivate() const {
  if (Is4()) {
    return bytes[12] == 10 || (bytes[12] == 172 && (bytes[13] & 0xf0) == 16) ||
           (bytes[12] == 192 && bytes[13] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

bool IP::IsUnspecified() const {
  if (Is4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (auto v4 = ParseV4(text)) return IP::FromV4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (auto v6 = ParseV6(text)) return IP{*v6};
  return std::nullopt;
}

bool IsIPv4Text(std::string_view text) {
  auto ip = ParseIP(text);
  return ip && ip->Is4();
}

}  // namespace velkaro
